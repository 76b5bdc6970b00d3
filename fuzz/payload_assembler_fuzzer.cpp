// UVC payloads as a camera sends them (frame id toggles, end of frame, still
// and error bits, short and over-long headers, PTS/SCR, frames around the
// announced size) into the payload assembler.
//
// Input: [flags][capacity, 3 bytes LE] then payloads, each [length, 2 bytes
// LE][bytes]. flags bit 0: the header-only payload quirk; bits 1-2: what the
// sink hands back for a completed frame (0: a buffer of the same capacity, as
// the stream's hold buffer; 1: a smaller one; 2: an empty one).
// Every frame handed on must be non-empty, within its buffer and numbered
// upwards; no more bytes can come out than went in.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "app/process/device/uvc/uvc_stream_assembler.h"

namespace {

using device_helper::UvcFrameBuffer;

class CheckingSink final : public device_helper::UvcFrameSink {
public:
    CheckingSink(size_t capacity, unsigned mode) : capacity_(capacity), mode_(mode) { }

    void swapBuffers(UvcFrameBuffer& frame) override
    {
        if (frame.bytes == 0 || !frame.data || frame.bytes > frame.capacity || frame.sequence <= lastSequence_)
            std::abort();
        lastSequence_ = frame.sequence;
        delivered += frame.bytes;
        // Reads every byte, so that a frame with bytes it never received shows.
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < frame.bytes; ++i)
            sink = sink ^ frame.data[i];
        switch (mode_) {
        case 1:
            frame = UvcFrameBuffer::withCapacity(capacity_ / 2);
            break;
        case 2:
            frame = UvcFrameBuffer{};
            break;
        default:
            std::swap(frame, hold_);
            if (!frame.data)
                frame = UvcFrameBuffer::withCapacity(capacity_);
            break;
        }
    }

    size_t delivered = 0;

private:
    const size_t capacity_;
    const unsigned mode_;
    UvcFrameBuffer hold_;
    uint32_t lastSequence_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const bool quirk = data[0] & 1;
    const unsigned mode = (data[0] >> 1) & 3;
    const size_t capacity = data[1] | data[2] << 8 | data[3] << 16;
    data += 4;
    size -= 4;

    CheckingSink sink(capacity, mode);
    device_helper::UvcPayloadAssembler assembler(UvcFrameBuffer::withCapacity(capacity), sink, quirk);
    size_t offered = 0;
    while (size >= 2) {
        const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
        // A copy of exactly `length` bytes, so that a read past the payload shows.
        auto payload = std::make_unique<uint8_t[]>(length);
        std::copy(data + 2, data + 2 + length, payload.get());
        assembler.processPayload(length ? payload.get() : nullptr, length);
        offered += length;
        data += 2 + length;
        size -= 2 + length;
    }
    if (sink.delivered + assembler.pendingBytes() > offered)
        std::abort();
    return 0;
}
