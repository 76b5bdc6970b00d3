#pragma once

// Helpers of the streaming tests: a callback that records what the service
// announces, a reader of the frame channel in another process, TurboJPEG's
// reference decode, and small file-system readers.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_helper_service.h"

namespace streaming_test {

struct FrameNotice {
    std::string deviceId;
    int width = 0;
    int height = 0;
    std::string format;
    size_t dataBytes = 0;
    int64_t timestampMs = 0;
};

struct StillNotice {
    std::string deviceId;
    int pairIndex = 0;
    std::string path;
};

// Records frame and still announcements. While holdFrames() is on, a frame
// announcement blocks the announcing (video) thread until releaseFrames().
class Recorder : public device_helper::IDeviceHelperCallback {
public:
    void onDeviceHotplug(int, int, const std::string&, const std::string&, const std::string&, const std::string&,
                         bool) override
    {
    }
    void onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                         const std::vector<uint8_t>& data, int64_t timestampMs) override;
    void onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath) override;
    void onHardButtonPressed(const std::string&) override {}

    std::vector<FrameNotice> frames() const;
    std::vector<StillNotice> stills() const;
    bool waitForFrames(size_t n, std::chrono::milliseconds timeout) const;
    bool waitForStills(size_t n, std::chrono::milliseconds timeout) const;

    void holdFrames();
    // True once a frame announcement is being held.
    bool waitUntilHolding(std::chrono::milliseconds timeout) const;
    void releaseFrames();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<FrameNotice> frames_;
    std::vector<StillNotice> stills_;
    bool hold_ = false;
    bool holding_ = false;
};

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
