#pragma once

// The device service's client callback as a recorder: every hot-plug, frame,
// still and button report, with waits for them and gates that keep a
// reporting thread inside a call until the test lets it go.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/process/device/device_helper_service.h"
#include "support/log_capture.h"

namespace test_support {

struct HotplugReport {
    int vid = 0;
    int pid = 0;
    std::string serial;
    std::string xuSerial;
    std::string manufacturer;
    std::string product;
    bool added = false;
};

// A frame announcement (the frame's bytes are not kept, only their number).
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

// Records every report in order of arrival. Any thread may report and read.
class RecordingCallback : public device_helper::IDeviceHelperCallback {
public:
    void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                         const std::string& manufacturer, const std::string& product, bool added) override;
    void onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                         const std::vector<uint8_t>& data, int64_t timestampMs) override;
    void onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath) override;
    void onHardButtonPressed(const std::string& deviceId) override;

    std::vector<HotplugReport> reports() const;
    std::vector<FrameNotice> frames() const;
    std::vector<StillNotice> stills() const;
    std::vector<std::string> presses() const;  // device ids

    // Each waits until at least `n` reports of its kind have been recorded.
    bool waitForReports(size_t n, std::chrono::milliseconds timeout = kWaitTimeout) const;
    bool waitForFrames(size_t n, std::chrono::milliseconds timeout = kWaitTimeout) const;
    bool waitForStills(size_t n, std::chrono::milliseconds timeout = kWaitTimeout) const;
    bool waitForPresses(size_t n, std::chrono::milliseconds timeout = kWaitTimeout) const;

    // Runs `hook` inside every later hot-plug report, before it is recorded.
    void onEachReport(std::function<void(const HotplugReport&)> hook);

    // The next hot-plug report waits inside onDeviceHotplug until
    // releaseReport() (the service holds its callback lock meanwhile).
    // waitUntilReportBlocked() returns once a report is waiting.
    void blockNextReport();
    bool waitUntilReportBlocked(std::chrono::milliseconds timeout = kWaitTimeout) const;
    void releaseReport();

    // While frames are held, every frame announcement waits inside
    // onFrameReceived (on the service's announcing thread) until
    // releaseFrames(). waitUntilHoldingFrame() returns once one is waiting.
    void holdFrames();
    bool waitUntilHoldingFrame(std::chrono::milliseconds timeout = kWaitTimeout) const;
    void releaseFrames();

private:
    // Waits until `records` (one of the lists below) holds at least `n`.
    template <typename Record>
    bool waitForCount(const std::vector<Record>& records, size_t n, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return records.size() >= n; });
    }

    // Guards every member below; a waiter is notified under it, as one that
    // returns may destroy the recorder.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HotplugReport> reports_;
    std::vector<FrameNotice> frames_;
    std::vector<StillNotice> stills_;
    std::vector<std::string> presses_;
    std::function<void(const HotplugReport&)> hook_;
    bool blockNextReport_ = false;
    bool reportBlocked_ = false;
    bool holdFrames_ = false;
    bool holdingFrame_ = false;
};

}  // namespace test_support
