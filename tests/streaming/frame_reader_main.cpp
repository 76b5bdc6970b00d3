// A client of a streaming camera's frame channel, in a process of its own:
//   streaming_frame_reader SHM SEM_NOT_EMPTY SEM_EMPTY WIDTH HEIGHT FRAMES TIMEOUT_MS
// Opens the channel, prints "opened", then takes up to FRAMES frames, each
// read byte for byte, and prints one line per frame:
//   frame BYTES HASH HEADER_BYTES [header bytes in hex...]
// WIDTH x HEIGHT > 0 reads BGR pictures of that size; 0 x 0 reads native MJPEG
// records (HASH is the JPEG's, the 40 header bytes follow). Ends when a wait
// for the next frame lasts TIMEOUT_MS. Exit status 2 when the channel cannot
// be opened.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/vcam_types.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s SHM SEM_NOT_EMPTY SEM_EMPTY WIDTH HEIGHT FRAMES TIMEOUT_MS\n", argv[0]);
        return 64;
    }
    const int width = std::atoi(argv[4]);
    const int height = std::atoi(argv[5]);
    const int frames = std::atoi(argv[6]);
    const std::chrono::milliseconds timeout(std::atoi(argv[7]));
    try {
        ov::binder::FrameChannelReader reader(argv[1], argv[2], argv[3]);
        std::printf("opened\n");
        std::fflush(stdout);
        for (int taken = 0; taken < frames && reader.waitFrame(timeout); ++taken) {
            if (width > 0 && height > 0) {
                const auto pixels = reader.bgrFrame(width, height);
                std::printf("frame %zu %llx 0\n", pixels.size(),
                            static_cast<unsigned long long>(ovtest::frameHash(pixels.data(), pixels.size())));
            } else {
                const ov::binder::MjpegFrameView record = reader.mjpegFrame();
                const auto* header = reinterpret_cast<const unsigned char*>(record.payload.data()) -
                                     ov::binder::kMjpegFrameHeaderSize;
                std::printf("frame %zu %llx %u", record.payload.size(),
                            static_cast<unsigned long long>(
                                ovtest::frameHash(record.payload.data(), record.payload.size())),
                            ov::binder::kMjpegFrameHeaderSize);
                for (unsigned i = 0; i < ov::binder::kMjpegFrameHeaderSize; ++i) {
                    std::printf(" %02x", header[i]);
                }
                std::printf("\n");
            }
            std::fflush(stdout);
            reader.release();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reader: %s\n", e.what());
        return 2;
    }
    return 0;
}
