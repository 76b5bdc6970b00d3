// Writes the fuzzers' seed corpora (corpus/<name>/) from the virtual camera:
// its configuration descriptor sets, the payloads it cuts its frames into,
// its JPEG frames, and frame channel segments holding them. Run by hand when
// the camera's output changes (see README, Fuzzing); the files are committed.
//
//   fuzz_seed_corpus_writer fuzz/corpus

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/binder/ovbinder/src/frame_slot.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"
#include "model/descriptors.h"
#include "model/frame_source.h"
#include "model/frame_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace vcam = ovtest::vcam;

// Empty until main sets it from the command line, so main must assign it before it calls a
// function that writes a seed.
std::filesystem::path root;

// Stores one seed as root/fuzzer/name, creating the directories when needed. A file of the same
// name is truncated and replaced, while files under names that are no longer written stay until
// someone deletes them.
void write(const std::string& fuzzer, const std::string& name, const Bytes& bytes)
{
    const std::filesystem::path dir = root / fuzzer;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the low `bytes` bytes of value, least significant first, and drops the higher bits:
// putLe(out, 160, 2) appends A0 00. `bytes` must not exceed 4, because a shift by 32 or more is
// undefined for uint32_t.
void putLe(Bytes& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Bytes join(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Each variant starts from a fresh default CameraSpec and changes at most one trait, so the seeds
// differ by that trait alone. "bulk" is the default as it stands.
void descriptorSets()
{
    struct Variant {
        const char* name;
        void (*apply)(ovtest::CameraSpec&);
    };
    const Variant variants[] = {
        {"bulk", [](ovtest::CameraSpec&) {}},
        {"isochronous", [](ovtest::CameraSpec& s) { s.endpoint = ovtest::EndpointType::Isochronous; }},
        {"uvc15", [](ovtest::CameraSpec& s) { s.bcdUvc = 0x0150; }},
        {"after-endpoint", [](ovtest::CameraSpec& s) { s.descriptorsAfterEndpoint = true; }},
        {"second-interface", [](ovtest::CameraSpec& s) { s.secondInterfaceFormats = s.formats; }},
    };
    for (const Variant& variant : variants) {
        ovtest::CameraSpec spec;
        variant.apply(spec);
        write("stream_descriptors", variant.name, vcam::buildDescriptors(spec).configuration);
    }
}

// The payloads of `frames` as the assembler fuzzer reads them.
Bytes payloadStream(const std::vector<vcam::CapturedFrame>& frames, const vcam::StreamParams& params, bool iso,
                    vcam::FrameFaults& faults)
{
    vcam::StreamCounters counters;
    vcam::FrameLog log;
    vcam::FrameStream stream(params, false, counters, log, faults);
    Bytes out;
    out.push_back(0);  // no quirk, the sink keeps a hold buffer
    // The assembler fuzzer reads these three bytes as the capacity of the frame buffer: 38400
    // becomes 00 96 00.
    putLe(out, params.maxVideoFrameSize, 3);
    uint64_t now = 0;
    for (const vcam::CapturedFrame& frame : frames) {
        stream.push(frame);
        // Drains one frame completely before the next is pushed. The clock runs on across frames
        // and is not reset.
        while (!stream.idle()) {
            now += 125;
            Bytes payload;
            if (iso) {
                // The buffer gets its full size first because readIsoPacket writes into it. The
                // outer resize runs after that call has returned and cuts the buffer to the length
                // it reported.
                payload.resize(params.maxPayload);
                payload.resize(stream.readIsoPacket(payload.data(), payload.size(), now));
            } else {
                stream.fillBulk(payload, params.maxPayload, now);
            }
            // The length prefix has two bytes, so maxPayload must stay below 65536; 3072 is
            // written as 00 0C.
            putLe(out, static_cast<uint32_t>(payload.size()), 2);
            out.insert(out.end(), payload.begin(), payload.end());
        }
    }
    return out;
}

void payloads(vcam::GeneratedFrames& generated)
{
    vcam::StreamParams params;
    params.width = 160;
    params.height = 120;
    params.frameInterval = 333333;
    params.maxVideoFrameSize = 160 * 120 * 2;
    params.maxPayload = 3072;
    params.clockFrequency = 48000000;
    // One counter selects the picture and sets the capture time, so frames numbered in rising
    // order also have rising times: counter 2 gives 66666.
    auto captured = [&](uint64_t counter, bool still) {
        vcam::CapturedFrame frame;
        frame.source.bytes = std::make_shared<const Bytes>(generated.mjpeg(160, 120, counter));
        frame.width = 160;
        frame.height = 120;
        frame.still = still;
        frame.captureMicros = counter * 33333;
        return frame;
    };
    vcam::FrameFaults none;
    write("payload_assembler", "iso-two-frames",
          payloadStream({captured(1, false), captured(2, false)}, params, true, none));
    write("payload_assembler", "bulk-video-and-still",
          payloadStream({captured(3, false), captured(4, true)}, params, false, none));
    // Kept apart from `none`, so the two seeds above are cut without faults. Both faults are set
    // before payloadStream pushes its first frame.
    vcam::FrameFaults faults;
    ovtest::Fault error;
    error.kind = ovtest::FaultKind::PayloadError;
    faults.set(error);
    ovtest::Fault noEnd;
    noEnd.kind = ovtest::FaultKind::DropEndOfFrame;
    faults.set(noEnd);
    write("payload_assembler", "iso-error-and-missing-end",
          payloadStream({captured(5, false), captured(6, false)}, params, true, faults));
}

void frames(vcam::GeneratedFrames& generated)
{
    const Bytes video = generated.mjpeg(160, 120, 7);
    const Bytes still = generated.mjpeg(320, 240, 8);
    // Builds the five-byte head the decode fuzzer expects, then the JPEG: flags 0x01 at 160x120
    // gives 01 A0 00 78 00.
    auto input = [](uint8_t flags, int width, int height, const Bytes& jpeg) {
        Bytes out{flags};
        putLe(out, static_cast<uint32_t>(width), 2);
        putLe(out, static_cast<uint32_t>(height), 2);
        return join(out, jpeg);
    };
    write("frame_decode", "decode", input(0x01, 160, 120, video));
    write("frame_decode", "native", input(0x02, 160, 120, video));
    // 0x11 sets decoding (bit 0) and stills in the stream (bit 4). The picture is 320x240 while
    // the stream announces 160x120, which gives the detection by size something to find.
    write("frame_decode", "still-in-stream", input(0x11, 160, 120, still));
    // The 160x120 picture takes 57600 bytes as BGR, while the announced 80x60 accounts for only
    // 14400.
    write("frame_decode", "larger-than-slot", input(0x01, 80, 60, video));
    write("frame_decode", "corrupt", input(0x01, 160, 120, vcam::corruptJpeg(video)));

    // Segments as the daemon leaves them: the 72-byte header (zeroed mutex
    // bytes, the capacity), then a record or a BGR picture.
    auto segment = [](int width, int height, const Bytes& area) {
        Bytes out;
        putLe(out, static_cast<uint32_t>(width), 2);
        putLe(out, static_cast<uint32_t>(height), 2);
        Bytes header(ov::binder::kSharedMemoryHeaderSize, 0);
        // The capacity is the eight bytes from offset 64, low byte first, and must equal the
        // area's size, since the reader fuzzer aborts when header plus capacity differs from the
        // segment's length. The cast to 64 bits keeps the shifts of up to 56 defined. An area of
        // 384 bytes gives 80 01 and six zeros.
        for (int i = 0; i < 8; ++i)
            header[64 + i] = static_cast<uint8_t>(static_cast<uint64_t>(area.size()) >> (8 * i));
        return join(join(out, header), area);
    };
    // Sized for the record header plus the JPEG with nothing to spare, so the segment's capacity
    // ends exactly where the payload does.
    Bytes record(ov::binder::kMjpegFrameHeaderSize + video.size());
    ov::binder::writeMjpegFrameRecord(record.data(), record.size(), video, 160, 120, 1234);
    write("frame_channel_reader", "mjpeg-record", segment(160, 120, record));
    // 16 x 8 x 3 is 384 bytes, exactly the BGR picture of the announced size.
    write("frame_channel_reader", "bgr-picture", segment(16, 8, Bytes(16 * 8 * 3, 0x80)));
}

void leaseTexts()
{
    // The fuzzer's input: a device key ended by a backslash and another
    // character, then the transport.
    write("lease_query", "open", Bytes{'0', '4', 'f', 'c',  ':', '5', 'a', '0', '1', ':', 'V', 'C', 'A', 'M', '0',
                                       '0', '0', '1', '\\', ' ', 'x', 'p', 'c', '-', 'l', 'i', 'b', 'u', 'v', 'c'});
    // The doubled backslash reads as one backslash inside the key, and the backslash before the
    // space ends it. The key thus holds a quote, a backslash, a newline and bytes that are not
    // UTF-8 (0xff, then a three-byte sequence cut after two). The transport is 't' and the control
    // byte 0x01, which is valid UTF-8 and must read back unchanged.
    write("lease_query", "escapes", Bytes{'k', '"', '\\', '\\', '\n', 0xff, 0xe7, 0x9b, '\\', ' ', 't', 0x01});
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];
    vcam::GeneratedFrames generated(80);
    descriptorSets();
    payloads(generated);
    frames(generated);
    leaseTexts();
    return 0;
}
