#pragma once
// The one-slot frame channel's data area.
//
// Decode mode: the slot holds a bare BGR picture, w x h pixels, rows packed
// (pitch w * 3), top row first, bytes blue, green, red. w and h reach the
// reader through the frame announcement, not through the slot.
//
// Native mode: the slot holds one MJPEG frame record, a 40-byte
// MjpegFrameHeader followed by the camera's JPEG exactly as received.
//
// Hand-over of the slot: the writer claims it with a non-blocking wait on
// semEmpty (a busy reader costs a dropped frame), fills it, then posts
// semNotEmpty; the reader waits on semNotEmpty, reads, then posts semEmpty.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

namespace ov::binder {

inline constexpr uint32_t kMjpegFrameMagic = 0x4F764652;  // "OvFR", bytes 52 46 76 4F in memory
inline constexpr uint16_t kMjpegFrameRecordVersion = 1;
inline constexpr uint16_t kMjpegFrameRecordKind = 2;
inline constexpr uint32_t kMjpegFrameHeaderSize = 40;

// Record header in front of each native MJPEG frame, little-endian.
struct MjpegFrameHeader {
    uint32_t magic;          // kMjpegFrameMagic
    uint16_t recordVersion;  // kMjpegFrameRecordVersion
    uint16_t recordKind;     // kMjpegFrameRecordKind
    uint32_t headerSize;     // kMjpegFrameHeaderSize: the JPEG starts this far into the record
    uint32_t payloadSize;    // JPEG bytes that follow
    int32_t width;           // from the JPEG's own header
    int32_t height;
    int64_t timestampMs;     // the daemon's steady clock when the frame arrived
    uint64_t reserved;       // always 0
};

static_assert(std::endian::native == std::endian::little,
              "the frame record is written in native order and read as little-endian");
static_assert(std::is_standard_layout_v<MjpegFrameHeader> && std::is_trivially_copyable_v<MjpegFrameHeader>);
static_assert(offsetof(MjpegFrameHeader, magic) == 0);
static_assert(offsetof(MjpegFrameHeader, recordVersion) == 4);
static_assert(offsetof(MjpegFrameHeader, recordKind) == 6);
static_assert(offsetof(MjpegFrameHeader, headerSize) == 8);
static_assert(offsetof(MjpegFrameHeader, payloadSize) == 12);
static_assert(offsetof(MjpegFrameHeader, width) == 16);
static_assert(offsetof(MjpegFrameHeader, height) == 20);
static_assert(offsetof(MjpegFrameHeader, timestampMs) == 24);
static_assert(offsetof(MjpegFrameHeader, reserved) == 32);
static_assert(sizeof(MjpegFrameHeader) == kMjpegFrameHeaderSize);

// A slot's contents that are not what the reader was told to expect.
class FrameFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes of a w x h BGR picture; nullopt for a non-positive size.
std::optional<uint64_t> bgrFrameBytes(int width, int height);

// Capacity of a channel's data area for a stream of the requested size:
// w * h * 3 in decode mode, w * h * 3 + 40 in native mode.
std::optional<uint64_t> frameSlotCapacity(int width, int height, bool decodeFrame);

// Makes the first `bytes` bytes of a data area the calling core's own before
// a decode fills them, by overwriting them with zeros in one pass.
//
// The reader's core has just read the previous frame out of these lines, and
// a decode that stores into them waits, store after store, for each line to
// be taken back from that core's cache (a 1080p decode took 1.2 x as long
// with the reader in another cache domain). memset's string store writes
// whole lines without reading them first and takes them all back at once
// (40-130 us for a 1080p frame); the decode then runs as fast as into a
// buffer of its own, and the reader reads it as before.
//
// Only for the writer, and only while it holds the slot (after its claim on
// semEmpty): the bytes of a frame the reader holds must not change. The bytes
// after `bytes` keep their contents.
void ownSlotCacheLines(uint8_t* dataArea, uint64_t bytes);

MjpegFrameHeader makeMjpegFrameHeader(uint32_t payloadSize, int32_t width, int32_t height, int64_t timestampMs);

// Writes the record (header, then the JPEG) at the start of a data area of
// `capacity` bytes. Returns false, touching nothing, when 40 + jpeg size
// exceeds the capacity: a frame is dropped, never truncated.
bool writeMjpegFrameRecord(uint8_t* dataArea, uint64_t capacity, std::span<const uint8_t> jpeg, int32_t width,
                           int32_t height, int64_t timestampMs);

// A validated record: a copy of its header and its JPEG bytes in the slot.
struct MjpegFrameView {
    MjpegFrameHeader header;
    std::span<const uint8_t> payload;
};

// Reads the record at the start of a data area of `capacity` bytes. The
// header is copied once and only the copy is trusted, so a writer changing
// the bytes meanwhile cannot move the payload outside the data area. Throws
// FrameFormatError for a capacity below 40 bytes, a wrong magic, a header
// size other than 40, or a payload that does not fit behind the header.
MjpegFrameView readMjpegFrameRecord(const uint8_t* dataArea, uint64_t capacity);

}  // namespace ov::binder
