#pragma once
// Turns UVC payloads (one bulk transfer or one isochronous packet each) into
// complete frames. Pure: no USB, no threads, no locks of its own.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace device_helper {

// One frame's bytes and the payload-header values that belong to it. The
// buffer never grows: a frame that does not fit is dropped, not truncated.
struct UvcFrameBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t bytes = 0;
    uint32_t sequence = 0;
    uint32_t pts = 0;
    uint32_t scr = 0;
    uint8_t still = 0;
    timeval captureTime{};

    // Throws std::bad_alloc when the memory is not there.
    static UvcFrameBuffer withCapacity(size_t capacity);
};

// Receives every completed frame from the assembler, on the thread that feeds
// the payloads.
class UvcFrameSink {
public:
    // `frame` holds the completed frame. The sink exchanges it with another
    // buffer (typically its hold buffer); whatever it leaves in `frame` is the
    // assembler's next working buffer. Writes stay within that buffer's
    // capacity whatever it is.
    virtual void swapBuffers(UvcFrameBuffer& frame) = 0;

    // A frame larger than the working buffer was dropped; `frameSequence` is
    // the number it would have carried.
    virtual void oversizedFrameDropped(uint32_t frameSequence) { (void)frameSequence; }

protected:
    ~UvcFrameSink() = default;
};

class UvcPayloadAssembler {
public:
    // Header-information bits (bmHeaderInfo, second byte of a payload header).
    static constexpr uint8_t kFrameIdBit = 0x01;
    static constexpr uint8_t kEndOfFrameBit = 0x02;
    static constexpr uint8_t kPtsBit = 0x04;
    static constexpr uint8_t kScrBit = 0x08;
    static constexpr uint8_t kStillImageBit = 0x20;
    static constexpr uint8_t kErrorBit = 0x40;

    // `headerOnlyPayloadQuirk`: the camera (vendor 0x05ac, product 0x8501)
    // sends one tagged header-only payload per frame followed by payloads of
    // bare image data.
    UvcPayloadAssembler(UvcFrameBuffer working, UvcFrameSink& sink, bool headerOnlyPayloadQuirk = false);

    void processPayload(const uint8_t* payload, size_t length);

    // The still-image bit of the most recent header that carried one.
    uint8_t still() const { return still_; }
    // Number given to the frame being assembled.
    uint32_t sequence() const { return sequence_; }
    size_t pendingBytes() const { return working_.bytes; }

    struct Counters {
        uint64_t errorPayloads = 0;  // header error bit set: payload dropped
        uint64_t malformedPayloads = 0;  // header length beyond the payload: dropped
        uint64_t oversizedFrames = 0;  // frame larger than the buffer: dropped
    };
    const Counters& counters() const { return counters_; }

private:
    bool frameInProgress() const { return working_.bytes != 0 || overflowed_; }
    bool isTaggedHeader(const uint8_t* payload, size_t length) const;
    void appendImageBytes(const uint8_t* bytes, size_t length);
    void completeFrame();

    UvcFrameBuffer working_;
    UvcFrameSink& sink_;
    const bool headerOnlyPayloadQuirk_;
    uint8_t frameId_ = 0;
    uint8_t still_ = 0;
    bool overflowed_ = false;
    uint32_t sequence_ = 1;
    uint32_t pts_ = 0;
    uint32_t scr_ = 0;
    Counters counters_;
};

}  // namespace device_helper
