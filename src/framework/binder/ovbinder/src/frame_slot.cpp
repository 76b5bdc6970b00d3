/*
 * Computes the size of the one-slot data area and converts between a JPEG and the record stored in
 * that area. The writing side builds a header and copies header and payload into the slot; the
 * reading side checks a private copy of the header before it hands out a view. None of these
 * functions lock or wait, so the caller must hold the slot while using them.
 */
#include "frame_slot.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace ov::binder {

std::optional<uint64_t> bgrFrameBytes(int width, int height) {
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    // At most (2^31 - 1)^2 * 3, well inside 64 bits.
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3U;
}

// For 1920 x 1080 this gives 6,220,800 bytes when decoding and 6,220,840 otherwise. In the second
// case a JPEG may thus be as large as the raw picture before it is refused.
std::optional<uint64_t> frameSlotCapacity(int width, int height, bool decodeFrame) {
    const auto bytes = bgrFrameBytes(width, height);
    if (!bytes) {
        return std::nullopt;
    }
    return decodeFrame ? *bytes : *bytes + kMjpegFrameHeaderSize;
}

void ownSlotCacheLines(uint8_t* dataArea, uint64_t bytes)
{
    std::memset(dataArea, 0, bytes);
}

MjpegFrameHeader makeMjpegFrameHeader(uint32_t payloadSize, int32_t width, int32_t height, int64_t timestampMs) {
    MjpegFrameHeader header{};
    header.magic = kMjpegFrameMagic;
    header.recordVersion = kMjpegFrameRecordVersion;
    header.recordKind = kMjpegFrameRecordKind;
    header.headerSize = kMjpegFrameHeaderSize;
    header.payloadSize = payloadSize;
    header.width = width;
    header.height = height;
    header.timestampMs = timestampMs;
    header.reserved = 0;
    return header;
}

bool writeMjpegFrameRecord(uint8_t* dataArea, uint64_t capacity, std::span<const uint8_t> jpeg, int32_t width,
                           int32_t height, int64_t timestampMs) {
    // The capacity test comes before the subtraction, which would otherwise wrap to a huge value.
    // With a capacity of 100, a JPEG of 60 bytes fits and one of 61 is refused. The UINT32_MAX
    // test protects the narrowing cast to payloadSize below.
    if (dataArea == nullptr || capacity < kMjpegFrameHeaderSize || jpeg.size() > UINT32_MAX ||
        jpeg.size() > capacity - kMjpegFrameHeaderSize) {
        return false;
    }
    const MjpegFrameHeader header =
        makeMjpegFrameHeader(static_cast<uint32_t>(jpeg.size()), width, height, timestampMs);
    std::memcpy(dataArea, &header, sizeof header);
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!jpeg.empty()) {
        std::memcpy(dataArea + kMjpegFrameHeaderSize, jpeg.data(), jpeg.size());
    }
    return true;
}

MjpegFrameView readMjpegFrameRecord(const uint8_t* dataArea, uint64_t capacity) {
    if (dataArea == nullptr || capacity < kMjpegFrameHeaderSize) {
        throw FrameFormatError("frame slot of " + std::to_string(capacity) +
                               " bytes cannot hold an MJPEG frame record header of " +
                               std::to_string(kMjpegFrameHeaderSize) + " bytes");
    }
    MjpegFrameView view{};
    std::memcpy(&view.header, dataArea, sizeof view.header);
    const MjpegFrameHeader& header = view.header;
    if (header.magic != kMjpegFrameMagic) {
        char text[96];
        std::snprintf(text, sizeof text, "MJPEG frame record has magic 0x%08" PRIX32 ", expected 0x%08" PRIX32,
                      header.magic, kMjpegFrameMagic);
        throw FrameFormatError(text);
    }
    if (header.headerSize != kMjpegFrameHeaderSize) {
        throw FrameFormatError("MJPEG frame record has header size " + std::to_string(header.headerSize) +
                               ", expected " + std::to_string(kMjpegFrameHeaderSize));
    }
    if (header.payloadSize > capacity - kMjpegFrameHeaderSize) {
        throw FrameFormatError("MJPEG frame record payload of " + std::to_string(header.payloadSize) +
                               " bytes does not fit a frame slot of " + std::to_string(capacity) +
                               " bytes behind its " + std::to_string(kMjpegFrameHeaderSize) + "-byte header");
    }
    // The payload is not copied: the span points into the slot and is good only while the slot is
    // held and mapped.
    view.payload = std::span<const uint8_t>(dataArea + kMjpegFrameHeaderSize, header.payloadSize);
    return view;
}

}  // namespace ov::binder
