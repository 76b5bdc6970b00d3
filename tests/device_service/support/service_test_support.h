#pragma once

// Helpers shared by the device service tests: the default logger captured
// line by line (with the instant each line was written), a callback that
// records button presses, and small readers of process state.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libusb-1.0/libusb.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "device_helper_service.h"

namespace device_service_test {

using SteadyTime = std::chrono::steady_clock::time_point;

struct LogLine {
    SteadyTime when;
    std::string text;  // "[level] message"
};

// Collects formatted lines; safe to read while other threads log.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

// Installs a logger named "device_helper" writing "[level] message" lines
// into a LineSink as the default logger for its lifetime. Create it before
// the service, which takes the default logger at construction.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<LogLine> lines() const { return sink_->lines(); }
    std::vector<std::string> texts() const;
    // Lines containing `fragment`.
    std::vector<std::string> matching(const std::string& fragment) const;
    size_t count(const std::string& fragment) const { return matching(fragment).size(); }
    // When the first line containing `fragment` was written, if any.
    bool firstTime(const std::string& fragment, SteadyTime& when) const;

private:
    std::shared_ptr<LineSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Records onHardButtonPressed calls; other events are ignored.
class ButtonRecorder : public device_helper::IDeviceHelperCallback {
public:
    void onDeviceHotplug(int, int, const std::string&, const std::string&, const std::string&, const std::string&,
                         bool) override
    {
    }
    void onFrameReceived(const std::string&, int, int, const std::string&, const std::vector<uint8_t>&,
                         int64_t) override
    {
    }
    void onStillImageReceived(const std::string&, int, const std::string&) override {}
    void onHardButtonPressed(const std::string& deviceId) override;

    std::vector<std::string> presses() const;
    size_t count() const;
    // Waits until at least `n` presses have been recorded.
    bool waitForCount(size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> presses_;
};

// A libusb context of its own with the first camera of vendor 0x04FC opened
// directly (handle null when there is none).
class LibusbDevice {
public:
    LibusbDevice();
    ~LibusbDevice();
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

// Number of threads of this process.
size_t threadCount();
// Number of open file descriptors of this process.
size_t openDescriptorCount();

double millisecondsSince(SteadyTime start);

}  // namespace device_service_test
