#include "uvc_stream_assembler.h"

#include <cstring>
#include <utility>

namespace device_helper {

namespace {

// Tag that marks the header-only payloads of cameras with the header-only quirk.
constexpr uint8_t kHeaderTag[] = {0x11, 0x22, 0x33, 0x44, 0xde, 0xad, 0xbe, 0xef, 0xde, 0xad, 0xfa, 0xce};

uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

UvcFrameBuffer UvcFrameBuffer::withCapacity(size_t capacity)
{
    UvcFrameBuffer buffer;
    buffer.data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    buffer.capacity = capacity;
    return buffer;
}

UvcPayloadAssembler::UvcPayloadAssembler(UvcFrameBuffer working, UvcFrameSink& sink, bool headerOnlyPayloadQuirk)
    : working_(std::move(working)), sink_(sink), headerOnlyPayloadQuirk_(headerOnlyPayloadQuirk)
{
    working_.bytes = 0;
}

bool UvcPayloadAssembler::isTaggedHeader(const uint8_t* payload, size_t length) const
{
    return (length >= 14 && std::memcmp(kHeaderTag, payload + 2, sizeof kHeaderTag) == 0) ||
           (length >= 15 && std::memcmp(kHeaderTag, payload + 3, sizeof kHeaderTag) == 0);
}

void UvcPayloadAssembler::processPayload(const uint8_t* payload, size_t length)
{
    if (length == 0)
        return;

    size_t headerLength = 0;
    size_t imageLength = 0;
    if (headerOnlyPayloadQuirk_ && !isTaggedHeader(payload, length)) {
        imageLength = length;  // bare image data
    } else {
        headerLength = payload[0];
        if (headerLength > length) {
            ++counters_.malformedPayloads;
            return;
        }
        imageLength = headerOnlyPayloadQuirk_ ? 0 : length - headerLength;
    }

    uint8_t info = 0;
    if (headerLength >= 2) {
        info = payload[1];
        if (info & kErrorBit) {
            ++counters_.errorPayloads;
            return;
        }
        // A flipped frame id with bytes pending: the camera sent no end of
        // frame, so the pending frame ends here, before this payload counts.
        if (frameId_ != (info & kFrameIdBit) && frameInProgress())
            completeFrame();
        frameId_ = info & kFrameIdBit;
        still_ = (info & kStillImageBit) ? 1 : 0;

        // Optional fields are read only where the header really holds them.
        size_t offset = 2;
        if (info & kPtsBit) {
            if (offset + 4 <= headerLength)
                pts_ = readLe32(payload + offset);
            offset += 4;
        }
        if (info & kScrBit) {
            if (offset + 6 <= headerLength)
                scr_ = readLe32(payload + offset);
            offset += 6;
        }
    }

    if (imageLength > 0) {
        appendImageBytes(payload + headerLength, imageLength);
        if (info & kEndOfFrameBit)
            completeFrame();
    }
}

void UvcPayloadAssembler::appendImageBytes(const uint8_t* bytes, size_t length)
{
    if (overflowed_)
        return;
    if (!working_.data || length > working_.capacity - working_.bytes) {
        // The frame is larger than the camera announced: drop all of it rather
        // than write past the buffer or hand on a cut-off image.
        overflowed_ = true;
        working_.bytes = 0;
        ++counters_.oversizedFrames;
        sink_.oversizedFrameDropped(sequence_);
        return;
    }
    std::memcpy(working_.data.get() + working_.bytes, bytes, length);
    working_.bytes += length;
}

void UvcPayloadAssembler::completeFrame()
{
    if (overflowed_) {
        overflowed_ = false;
    } else {
        working_.sequence = sequence_;
        working_.pts = pts_;
        working_.scr = scr_;
        working_.still = still_;
        sink_.swapBuffers(working_);
    }
    ++sequence_;
    working_.bytes = 0;
    pts_ = 0;
    scr_ = 0;
}

}  // namespace device_helper
