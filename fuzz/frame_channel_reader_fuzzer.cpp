// A frame channel whose segment another process wrote, whole: the shared
// header (mutex bytes and capacity), the MJPEG record header and the bytes
// behind it, of any length. The reader the client library uses must refuse
// the frame (FrameFormatError) or hand out bytes that all lie inside the
// segment, both for a BGR picture of the announced size and for a record.
//
// Input: [announced width, 2 bytes LE][announced height, 2 bytes LE] then the
// segment's bytes (header included).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>

#include "framework/binder/ovbinder/src/frame_channel_reader.h"
#include "framework/binder/ovbinder/src/frame_slot.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"

namespace {

// Reads every byte of a span the reader handed out.
void touch(std::span<const uint8_t> bytes)
{
    volatile uint8_t sink = 0;
    for (const uint8_t byte : bytes)
        sink = sink ^ byte;
}

// The segment as its writer left it: exactly `size` bytes.
bool writeSegment(const std::string& name, const uint8_t* data, size_t size)
{
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (size_t done = 0; written && done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    ::close(fd);
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const int width = static_cast<int16_t>(data[0] | data[1] << 8);
    const int height = static_cast<int16_t>(data[2] | data[3] << 8);
    static const std::string name = [] {
        ov::binder::setDiagnosticStreams(nullptr, nullptr);  // a line per channel object otherwise
        return "fuzz-reader-" + std::to_string(::getpid());
    }();
    if (!writeSegment(name, data + 4, size - 4))
        std::abort();
    ov::binder::Semaphore notEmpty(name + "-full", 1, true);
    ov::binder::Semaphore empty(name + "-empty", 0, true);

    try {
        ov::binder::FrameChannelReader reader(name, name + "-full", name + "-empty");
        const uint64_t capacity = reader.capacity();
        if (capacity + ov::binder::kSharedMemoryHeaderSize != size - 4)
            std::abort();
        if (!reader.waitFrame(std::chrono::milliseconds(0)))
            std::abort();
        try {
            const auto pixels = reader.bgrFrame(width, height);
            if (pixels.size() != static_cast<uint64_t>(width) * height * 3 || pixels.size() > capacity)
                std::abort();
            touch(pixels);
        } catch (const ov::binder::FrameFormatError&) {
        }
        try {
            const ov::binder::MjpegFrameView record = reader.mjpegFrame();
            if (record.payload.size() != record.header.payloadSize ||
                record.payload.size() + ov::binder::kMjpegFrameHeaderSize > capacity)
                std::abort();
            touch(record.payload);
        } catch (const ov::binder::FrameFormatError&) {
        }
        reader.release();
        if (!empty.try_wait())
            std::abort();  // the slot went back to the writer
    } catch (const std::runtime_error&) {
        // Refused at open: a segment shorter than its header.
        if (size - 4 >= ov::binder::kSharedMemoryHeaderSize)
            std::abort();
    }
    ::shm_unlink(("/" + name).c_str());
    return 0;
}
