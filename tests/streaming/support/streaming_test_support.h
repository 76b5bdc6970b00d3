#pragma once

// Helpers of the streaming tests: a reader of the frame channel in another
// process, TurboJPEG's reference decode, and small file-system readers. The
// captured log and the recording callback are in tests/support/.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace streaming_test {

// Takes every frame of a channel and gives the slot straight back, on a
// thread of this process, so that the writer never finds the slot busy.
class ChannelDrain {
public:
    ChannelDrain(const std::string& shmName, const std::string& semNotEmptyName, const std::string& semEmptyName);
    ~ChannelDrain();
    ChannelDrain(const ChannelDrain&) = delete;
    ChannelDrain& operator=(const ChannelDrain&) = delete;
    size_t taken() const { return taken_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> taken_{0};
    std::thread thread_;
};

// What the reader process saw.
struct ReaderFrame {
    uint64_t bytes = 0;
    uint64_t hash = 0;  // ovtest::frameHash of the frame's bytes (BGR picture or JPEG payload)
    std::vector<uint8_t> recordHeader;  // native mode: the 40 header bytes as found in the slot
};

struct ReaderResult {
    int status = -1;
    bool opened = false;
    std::vector<ReaderFrame> frames;
    std::string errors;
};

// Runs the reader program on the channel until it has taken `frames` frames or
// a wait for the next one lasted `timeout`. `bgrWidth` x `bgrHeight` is the
// picture size in decode mode; 0 x 0 reads native records.
ReaderResult runReader(const std::string& shmName, const std::string& semNotEmptyName,
                       const std::string& semEmptyName, int bgrWidth, int bgrHeight, int frames,
                       std::chrono::milliseconds timeout);

// TurboJPEG's BGR decode with the fast DCT, as the daemon decodes.
std::vector<uint8_t> decodeBgrFastDct(const std::vector<uint8_t>& jpeg, int& width, int& height);

std::vector<uint8_t> readFile(const std::string& path);
// Regular files of a directory, sorted by name.
std::vector<std::string> listFiles(const std::string& dir);
bool fileOwner(const std::string& path, uid_t& uid, gid_t& gid);

}  // namespace streaming_test
