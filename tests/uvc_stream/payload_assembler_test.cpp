// Frame assembly from UVC payloads, driven by tables of payload sequences.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app/process/device/uvc/uvc_stream_assembler.h"

namespace device_helper {
namespace {

using Payload = std::vector<uint8_t>;

// Feeds payloads one at a time to a UvcPayloadAssembler and compares the frames it hands to a
// RecordingSink. A payload is a header length, an info byte of flags and perhaps time stamps, then
// image bytes. A frame is completed by the end-of-frame bit or by a change of the frame-id bit,
// which F0 and F1 stand for; the sink copies it and gives another buffer back. The tests cover
// frame contents and still flag, numbering, drop counters, time stamps and the header-only quirk.
// The sink is declared before the assembler, which keeps using it.
constexpr uint8_t F0 = 0x00;
constexpr uint8_t F1 = UvcPayloadAssembler::kFrameIdBit;
constexpr uint8_t EOFR = UvcPayloadAssembler::kEndOfFrameBit;
constexpr uint8_t PTS = UvcPayloadAssembler::kPtsBit;
constexpr uint8_t SCR = UvcPayloadAssembler::kScrBit;
constexpr uint8_t STILL = UvcPayloadAssembler::kStillImageBit;
constexpr uint8_t ERR = UvcPayloadAssembler::kErrorBit;

// A payload with a 2-byte header.
Payload hdr(uint8_t info, const std::string& image) {
    // The braces make a two-byte vector holding 2 and the info byte; parentheses would make two
    // copies of the info byte.
    Payload p{2, info};
    p.insert(p.end(), image.begin(), image.end());
    return p;
}

// A payload whose header-length byte is below 2 (0 or 1): no header
// information; image bytes start right after the length byte's claim.
Payload shortHeader(uint8_t headerLength, const std::string& image) {
    // One byte, not a vector of that size. With a claimed length of 0 this byte itself counts as
    // image data; with 1 it is the whole header.
    Payload p{headerLength};
    p.insert(p.end(), image.begin(), image.end());
    return p;
}

// For payloads spelled out in full, header included, where the claimed header length may disagree
// with the real size.
Payload bytes(std::initializer_list<uint8_t> b) {
    return Payload(b);
}

// A zero-length payload, for which data() may be null.
Payload empty() {
    return {};
}

struct Frame {
    std::string bytes;
    uint8_t still = 0;
    uint32_t sequence = 0;
    uint32_t pts = 0;
    uint32_t scr = 0;
};

// Keeps one hold buffer and exchanges it with every completed frame, as the
// stream does, so stale bytes of an earlier frame would show up in a later one.
class RecordingSink : public UvcFrameSink {
public:
    // Give it the capacity of the assembler's own buffer: after the first frame the assembler
    // fills this one, and a different size would move the oversize limit in the middle of a test.
    explicit RecordingSink(size_t capacity) : hold_(UvcFrameBuffer::withCapacity(capacity)) {}

    void swapBuffers(UvcFrameBuffer& frame) override {
        EXPECT_LE(frame.bytes, frame.capacity);
        // The text is copied before the swap and by explicit length, as image data may contain
        // zero bytes and the buffer can hold older bytes beyond frame.bytes.
        frames.push_back({std::string(reinterpret_cast<const char*>(frame.data.get()), frame.bytes), frame.still,
                          frame.sequence, frame.pts, frame.scr});
        // From the second frame on, the assembler gets back the buffer of the frame before, old
        // bytes and fields included, so it has to start its counts afresh itself.
        std::swap(frame, hold_);
    }
    void oversizedFrameDropped(uint32_t frameSequence) override { dropped.push_back(frameSequence); }

    std::vector<Frame> frames;
    std::vector<uint32_t> dropped;

private:
    UvcFrameBuffer hold_;
};

struct Row {
    const char* name;
    std::vector<Payload> payloads;
    // The still flag is the bit of the last header that was read for the frame, neither the first
    // nor a combination of all.
    std::vector<std::pair<std::string, uint8_t>> expected;  // frame bytes, still flag
    // Rows about oversized frames set 8; the others stay far below 64.
    size_t capacity = 64;
};

std::vector<Row> rows() {
    using std::string;
    // The explicit length 7 in one expected string keeps its zero byte: the payload {0, 'e', 'f'}
    // claims no header at all, so its length byte becomes image data after "abcd". In the oversize
    // rows, "abcde" and "fghij" make 10 bytes against a capacity of 8, so the entire frame goes,
    // including the later "k", and assembly resumes with the next frame id.
    return {
        {"single payload with the still bit", {hdr(F0 | EOFR | STILL, "abc")}, {{"abc", 1}}},
        {"no still bit anywhere", {hdr(F0, "ab"), hdr(F0 | EOFR, "cd")}, {{"abcd", 0}}},
        {"still bit only on the last payload",
         {hdr(F0, "ab"), hdr(F0, "cd"), hdr(F0 | EOFR | STILL, "ef")},
         {{"abcdef", 1}}},
        {"still bit only on earlier payloads",
         {hdr(F0 | STILL, "ab"), hdr(F0 | STILL, "cd"), hdr(F0 | EOFR, "ef")},
         {{"abcdef", 0}}},
        {"frame completed by a frame-id flip keeps its own last payload's bit",
         {hdr(F0, "ab"), hdr(F0 | STILL, "cd"), hdr(F1, "ef"), hdr(F1 | EOFR, "gh")},
         {{"abcd", 1}, {"efgh", 0}}},
        {"the flipping payload's bit goes to the next frame",
         {hdr(F0, "ab"), hdr(F1 | EOFR | STILL, "cd")},
         {{"ab", 0}, {"cd", 1}}},
        {"headers shorter than 2 bytes leave the still flag alone",
         {hdr(F0 | STILL, "ab"), shortHeader(1, "cd"), shortHeader(0, "ef"), hdr(F1 | EOFR, "gh")},
         {{string("abcd\0ef", 7), 1}, {"gh", 0}}},
        {"the still flag is not reset between frames",
         {hdr(F0 | EOFR | STILL, "ab"), shortHeader(1, "cd"), shortHeader(1, "ef"), hdr(F1 | EOFR, "gh")},
         {{"ab", 1}, {"cdef", 1}, {"gh", 0}}},
        {"error bit drops the payload with its bits and bytes",
         {hdr(F0, "ab"), hdr(F0 | ERR | STILL | EOFR, "xx"), hdr(F0 | EOFR, "cd")},
         {{"abcd", 0}}},
        {"error bit: a frame-id flip in a dropped payload does not count",
         {hdr(F0, "ab"), hdr(F1 | ERR, "xx"), hdr(F0 | EOFR, "cd")},
         {{"abcd", 0}}},
        {"empty payloads are ignored",
         {empty(), hdr(F0, "ab"), empty(), hdr(F0 | EOFR | STILL, "cd"), empty()},
         {{"abcd", 1}}},
        {"end of frame without image bytes completes nothing",
         {hdr(F0, "ab"), hdr(F0 | EOFR, ""), hdr(F0 | EOFR, "cd")},
         {{"abcd", 0}}},
        {"header-only payload sets the flag of the frame it belongs to",
         {hdr(F0, "ab"), hdr(F0 | EOFR | STILL, ""), hdr(F1 | EOFR, "cd")},
         {{"ab", 1}, {"cd", 0}}},
        {"a first payload with frame id 1 completes nothing", {hdr(F1 | EOFR, "ab")}, {{"ab", 0}}},
        {"header length larger than the payload drops it",
         {hdr(F0, "ab"), bytes({12, F1 | EOFR | STILL, 'x'}), bytes({255, EOFR}), hdr(F0 | EOFR, "cd")},
         {{"abcd", 0}}},
        {"header length equal to the payload: header only",
         {hdr(F0, "ab"), bytes({3, F0 | STILL, 'x'}), hdr(F0 | EOFR, "cd")},
         {{"abcd", 0}}},
        {"a frame that fits exactly is kept", {hdr(F0, "abcd"), hdr(F0 | EOFR, "efgh")}, {{"abcdefgh", 0}}, 8},
        {"an oversized frame is dropped whole, the next one is kept",
         {hdr(F0, "abcde"), hdr(F0 | STILL, "fghij"), hdr(F0 | EOFR, "k"), hdr(F1 | EOFR, "xyz")},
         {{"xyz", 0}},
         8},
        {"an oversized frame ended by a frame-id flip is dropped",
         {hdr(F0, "abcdefghi"), hdr(F0, "j"), hdr(F1 | EOFR | STILL, "kl")},
         {{"kl", 1}},
         8},
        {"oversize in a single payload",
         {hdr(F0 | EOFR, "abcdefghijklmnopqrstuvwxyz"), hdr(F1 | EOFR, "ok")},
         {{"ok", 0}},
         8},
    };
}

TEST(UvcPayloadAssembler, PayloadSequencesGiveTheExpectedFrames) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        RecordingSink sink(row.capacity);
        UvcPayloadAssembler assembler(UvcFrameBuffer::withCapacity(row.capacity), sink);
        // Nothing flushes the assembler afterwards, so a row has to end its last expected frame
        // itself; an unfinished one would not reach the sink.
        for (const Payload& p : row.payloads)
            assembler.processPayload(p.data(), p.size());
        // Stops before the loop can index past the recorded frames. It leaves the whole test, so
        // rows after a failing one are not run.
        ASSERT_EQ(sink.frames.size(), row.expected.size());
        for (size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ(sink.frames[i].bytes, row.expected[i].first) << "frame " << i;
            EXPECT_EQ(sink.frames[i].still, row.expected[i].second) << "frame " << i;
        }
    }
}

TEST(UvcPayloadAssembler, SequenceNumbersCountFramesIncludingDroppedOnes) {
    RecordingSink sink(4);
    UvcPayloadAssembler assembler(UvcFrameBuffer::withCapacity(4), sink);
    // With a capacity of 4, the seven bytes of "toolong" do not fit. That frame still uses up
    // number 2, which lets a reader of the sequence notice the gap between 1 and 3.
    for (const Payload& p : {hdr(F0 | EOFR, "a"), hdr(F1 | EOFR, "toolong"), hdr(F0 | EOFR, "b"), hdr(F1 | EOFR, "c")})
        assembler.processPayload(p.data(), p.size());
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[0].sequence, 1u);
    EXPECT_EQ(sink.frames[1].sequence, 3u);
    EXPECT_EQ(sink.frames[2].sequence, 4u);
    // The braces make a list with the single element 2, not two zeros.
    EXPECT_EQ(sink.dropped, std::vector<uint32_t>{2});
    EXPECT_EQ(assembler.counters().oversizedFrames, 1u);
}

TEST(UvcPayloadAssembler, CountsDroppedPayloads) {
    RecordingSink sink(16);
    UvcPayloadAssembler assembler(UvcFrameBuffer::withCapacity(16), sink);
    // Two payloads carry the error bit, and the end-of-frame bit on the second has no effect. The
    // third claims a 9-byte header in 4 bytes and counts as malformed, not as an error. Only "c"
    // is left to form a frame.
    for (const Payload& p : {hdr(F0 | ERR, "a"), hdr(F0 | ERR | EOFR, "b"), bytes({9, F0, 1, 2}), hdr(F0 | EOFR, "c")})
        assembler.processPayload(p.data(), p.size());
    EXPECT_EQ(assembler.counters().errorPayloads, 2u);
    EXPECT_EQ(assembler.counters().malformedPayloads, 1u);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].bytes, "c");
}

// Presentation time stamp and source clock are read only where the header
// actually holds them; the payloads are allocated to their exact size so a
// read past the header's end would be caught by the address sanitizer.
TEST(UvcPayloadAssembler, ReadsPtsAndScrFromTheHeader) {
    struct TimeRow {
        const char* name;
        Payload payload;
        uint32_t pts;
        uint32_t scr;
        std::string image;
    };
    // Stamps are little-endian and follow the info byte: four bytes of PTS, then six of SCR, of
    // which the first four are reported. Without PTS, the SCR moves up to byte 2. In the row with
    // room for PTS only, the header of 8 has 8 - 2 - 4 = 2 bytes left, too few for the SCR, so it
    // stays 0 while the PTS is still read.
    const std::vector<TimeRow> table = {
        {"PTS and SCR",
         bytes({12, F0 | EOFR | PTS | SCR, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x01, 0x02, 'x'}),
         0x11223344,
         0x55667788,
         "x"},
        {"PTS only", bytes({6, F0 | EOFR | PTS, 0x04, 0x03, 0x02, 0x01, 'y'}), 0x01020304, 0, "y"},
        {"SCR only", bytes({8, F0 | EOFR | SCR, 0xdd, 0xcc, 0xbb, 0xaa, 0x00, 0x00, 'z'}), 0, 0xaabbccdd, "z"},
        {"flags without room in the header", bytes({2, F0 | EOFR | PTS | SCR, 'q'}), 0, 0, "q"},
        {"room for PTS but not SCR", bytes({8, F0 | EOFR | PTS | SCR, 1, 0, 0, 0, 9, 9, 'r'}), 1, 0, "r"},
        {"flags on a payload that is all header", bytes({3, F0 | EOFR | PTS | SCR, 7}), 0, 0, ""},
    };
    for (const TimeRow& row : table) {
        SCOPED_TRACE(row.name);
        RecordingSink sink(16);
        UvcPayloadAssembler assembler(UvcFrameBuffer::withCapacity(16), sink);
        Payload exact = row.payload;  // exact-size heap copy
        assembler.processPayload(exact.data(), exact.size());
        // End of frame completes nothing while the frame has no image bytes, so the all-header row
        // needs the "-" to make its frame appear. The closing header has the same frame id and no
        // time flags, so it cannot supply a PTS itself.
        Payload closing = hdr(F0 | EOFR, row.image.empty() ? "-" : "");
        if (row.image.empty()) {
            // Nothing was appended: close with a payload of our own and check
            // that the PTS read from the header-only payload stayed 0.
            assembler.processPayload(closing.data(), closing.size());
            ASSERT_EQ(sink.frames.size(), 1u);
            EXPECT_EQ(sink.frames[0].pts, 0u);
            continue;
        }
        ASSERT_EQ(sink.frames.size(), 1u);
        EXPECT_EQ(sink.frames[0].bytes, row.image);
        EXPECT_EQ(sink.frames[0].pts, row.pts);
        EXPECT_EQ(sink.frames[0].scr, row.scr);
    }
}

TEST(UvcPayloadAssembler, PtsAndScrStartAfreshWithEachFrame) {
    RecordingSink sink(16);
    UvcPayloadAssembler assembler(UvcFrameBuffer::withCapacity(16), sink);
    // The stamps come with the first payload of a frame that a second, unstamped payload ends, so
    // they must last until completion. The third payload reuses the assembler without stamps and
    // must show 0 rather than 5 and 6.
    for (const Payload& p : {bytes({12, F0 | PTS | SCR, 5, 0, 0, 0, 6, 0, 0, 0, 0, 0, 'a'}), hdr(F0 | EOFR, "b"),
                             hdr(F1 | EOFR, "c")})
        assembler.processPayload(p.data(), p.size());
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0].pts, 5u);
    EXPECT_EQ(sink.frames[0].scr, 6u);
    EXPECT_EQ(sink.frames[1].pts, 0u);
    EXPECT_EQ(sink.frames[1].scr, 0u);
}

// Cameras with the header-only quirk send one tagged header per frame and then
// bare image data, whose first byte must not be taken for a header length.
TEST(UvcPayloadAssembler, HeaderOnlyQuirkTakesUntaggedPayloadsAsImageData) {
    // A 14-byte header: length, info byte and the twelve tag bytes by which the quirk recognises a
    // header. Image bytes would have to repeat that sequence to be mistaken for one.
    auto tagged = [](uint8_t info) {
        return bytes({14, info, 0x11, 0x22, 0x33, 0x44, 0xde, 0xad, 0xbe, 0xef, 0xde, 0xad, 0xfa, 0xce});
    };
    RecordingSink sink(32);
    // The third argument turns the quirk on; the other tests leave it at its default.
    UvcPayloadAssembler assembler(UvcFrameBuffer::withCapacity(32), sink, true);
    // Read as header lengths, 'a' (97) and 0xff (255) would exceed their payloads and get them
    // dropped. No header has the end-of-frame bit, so frames end by the frame-id change alone, and
    // the last tagged payload is there just to complete "gh".
    const std::vector<Payload> payloads = {tagged(F0 | STILL), bytes({'a', 'b', 'c'}), bytes({0xff, 'd'}),
                                           tagged(F1),         bytes({'g', 'h'}),      tagged(F0)};
    for (const Payload& p : payloads)
        assembler.processPayload(p.data(), p.size());
    ASSERT_EQ(sink.frames.size(), 2u);
    // The literal is split because a hex escape takes in every hex digit that follows, and 'd' is
    // one.
    EXPECT_EQ(sink.frames[0].bytes, "abc\xff"
                                    "d");
    // The flag from the tagged header holds across the untagged payloads, which carry no flags of
    // their own, until the next tagged header replaces it.
    EXPECT_EQ(sink.frames[0].still, 1);
    EXPECT_EQ(sink.frames[1].bytes, "gh");
    EXPECT_EQ(sink.frames[1].still, 0);
}

}  // namespace
}  // namespace device_helper
