/*
 * Gives the streaming tests their view of a frame channel and their reference data. A channel is
 * either emptied by a thread inside the test process or read by a separate program, whose printed
 * words are parsed back into structs. The decode and file helpers report failure through an empty
 * vector or false, so a caller cannot tell an unreadable file from an empty one by the result
 * alone.
 */
#include "support/streaming_test_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <turbojpeg.h>

#include "framework/binder/ovbinder/src/frame_channel_reader.h"

#include "support/run_tool.h"

namespace streaming_test {

ChannelDrain::ChannelDrain(const std::string& shmName, const std::string& semNotEmptyName,
                           const std::string& semEmptyName)
{
    // The lambda's copy of the shared_ptr keeps the reader alive for as long as the thread needs
    // it, after this constructor has returned.
    auto reader = std::make_shared<ov::binder::FrameChannelReader>(shmName, semNotEmptyName, semEmptyName);
    thread_ = std::thread([this, reader] {
        while (!stop_.load()) {
            // stop_ is looked at only between waits, so the 50 ms also bound how long an idle
            // drain delays the join in the destructor.
            if (reader->waitFrame(std::chrono::milliseconds(50))) {
                // Counted before the slot is given back, so once the writer can use the slot
                // again, taken() already includes this frame.
                ++taken_;
                reader->release();
            }
        }
    });
}

ChannelDrain::~ChannelDrain()
{
    stop_.store(true);
    thread_.join();
}

ReaderResult runReader(const std::string& shmName, const std::string& semNotEmptyName,
                       const std::string& semEmptyName, int bgrWidth, int bgrHeight, int frames,
                       std::chrono::milliseconds timeout)
{
    const vcamtest::ToolResult run =
        vcamtest::runProgram({OV_STREAMING_FRAME_READER, shmName, semNotEmptyName, semEmptyName,
                              std::to_string(bgrWidth), std::to_string(bgrHeight), std::to_string(frames),
                              std::to_string(timeout.count())});
    ReaderResult result;
    result.status = run.status;
    result.errors = run.err;
    std::istringstream lines(run.out);
    std::string word;
    while (lines >> word) {
        if (word == "opened") {
            result.opened = true;
        } else if (word == "frame") {
            ReaderFrame frame;
            size_t headerBytes = 0;
            // A frame is its size, its hash in hex, the number of header bytes and then those
            // bytes in hex: "frame 4 ff 2 0a 1b" gives bytes 4, hash 255 and recordHeader {10,
            // 27}.
            lines >> frame.bytes >> std::hex >> frame.hash >> std::dec >> headerBytes;
            for (size_t i = 0; i < headerBytes; ++i) {
                unsigned value = 0;
                // Read as unsigned because extraction into a uint8_t would take one character, not
                // a number. The base sticks to the stream, hence the return to decimal.
                lines >> std::hex >> value >> std::dec;
                frame.recordHeader.push_back(static_cast<uint8_t>(value));
            }
            result.frames.push_back(std::move(frame));
        }
    }
    return result;
}

std::vector<uint8_t> decodeBgrFastDct(const std::vector<uint8_t>& jpeg, int& width, int& height)
{
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colorspace = 0;
    std::vector<uint8_t> out;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        // Three bytes per pixel and no row padding, matching the pitch of width * 3 below: a 4 x 2
        // picture takes 24 bytes.
        out.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, width * 3, height, TJPF_BGR,
                          TJFLAG_FASTDCT) != 0) {
            // A partly written picture is dropped, while width and height keep the values from the
            // header.
            out.clear();
        }
    }
    tjDestroy(handle);
    return out;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> listFiles(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool fileOwner(const std::string& path, uid_t& uid, gid_t& gid)
{
    struct stat info {};
    // lstat reports the owner of a symbolic link itself, not of its target. On failure uid and gid
    // stay untouched.
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    uid = info.st_uid;
    gid = info.st_gid;
    return true;
}

}  // namespace streaming_test
