#pragma once

// What the hot-plug tests observe the service with: its log lines (with a
// gate that holds a logging thread at a chosen line), the client callback's
// hot-plug reports, and a debounce clock the test moves by hand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "device_helper_service_impl.h"
#include "fixture/virtual_camera.h"
#include "hotplug_debounce_clock.h"
#include "platform/event_loop_thread.h"

namespace hotplug_test {

using namespace std::chrono_literals;

constexpr auto kWaitTimeout = std::chrono::seconds(15);

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Installs a default logger at debug level that records every line, for the
// life of the object (construct it before the service, which captures the
// default logger).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines containing `part`, at any level.
    std::vector<LogLine> linesWith(const std::string& part) const;
    size_t count(const std::string& part) const { return linesWith(part).size(); }
    // Waits until `n` lines containing `part` have been logged.
    bool waitFor(const std::string& part, size_t n = 1, std::chrono::milliseconds timeout = kWaitTimeout) const;
    // The same for lines that are exactly `text`.
    size_t countLine(const std::string& text) const;
    bool waitForLine(const std::string& text, size_t n = 1, std::chrono::milliseconds timeout = kWaitTimeout) const;
    size_t size() const;

    // The first thread that logs a line containing `trigger` stays inside the
    // log call until a line containing `release` has been logged by another
    // thread. waitUntilHeld() returns once that thread is held.
    void holdAt(const std::string& trigger, const std::string& release);
    bool waitUntilHeld(std::chrono::milliseconds timeout = kWaitTimeout) const;

    void record(spdlog::level::level_enum level, std::string text);

private:
    bool waitForMatches(const std::function<bool(const std::string&)>& matches, size_t n,
                        std::chrono::milliseconds timeout) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogLine> lines_;
    std::string trigger_;
    std::string release_;
    bool held_ = false;
    bool released_ = false;
    std::shared_ptr<spdlog::logger> previous_;
};

struct HotplugReport {
    int vid = 0;
    int pid = 0;
    std::string serial;
    std::string xuSerial;
    std::string manufacturer;
    std::string product;
    bool added = false;
};

class RecordingCallback : public device_helper::IDeviceHelperCallback {
public:
    void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                         const std::string& manufacturer, const std::string& product, bool added) override;
    void onFrameReceived(const std::string&, int, int, const std::string&, const std::vector<uint8_t>&,
                         int64_t) override
    {
    }
    void onStillImageReceived(const std::string&, int, const std::string&) override {}
    void onHardButtonPressed(const std::string&) override {}

    // Runs `hook` inside every later report, before it is recorded.
    void onEachReport(std::function<void(const HotplugReport&)> hook);

    std::vector<HotplugReport> reports() const;
    bool waitForReports(size_t n, std::chrono::milliseconds timeout = kWaitTimeout) const;

    // The next report waits inside onDeviceHotplug until release() (the
    // service holds callbackMutex meanwhile). waitUntilBlocked() returns once
    // a report is waiting.
    void blockNextReport();
    bool waitUntilBlocked(std::chrono::milliseconds timeout = kWaitTimeout) const;
    void release();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HotplugReport> reports_;
    std::function<void(const HotplugReport&)> hook_;
    bool blockNext_ = false;
    bool blocked_ = false;
};

// A debounce clock that stands still until the test moves it. The debounce
// worker re-reads it every few milliseconds while a removal is pending.
class ManualDebounceClock : public device_helper::HotplugDebounceClock {
public:
    TimePoint now() const override;
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override;
    void advance(std::chrono::milliseconds by);

private:
    mutable std::mutex mutex_;
    TimePoint now_ = std::chrono::steady_clock::now();
};

// One service with a main loop on a thread of its own, its log and a client
// callback (not set: the test sets it when it wants reports).
class HotplugHarness {
public:
    enum class ClockKind { Manual, Steady };

    explicit HotplugHarness(ClockKind clockKind = ClockKind::Manual);
    // Destroys the service first, while the loop still runs.
    ~HotplugHarness();

    static std::string idOf(const ovtest::CameraSpec& spec);

    LogCapture log;
    ov::platform::EventLoopThread loop;
    RecordingCallback callback;
    ManualDebounceClock* clock = nullptr;  // null with the steady clock
    std::unique_ptr<device_helper::DeviceHelperServiceImpl> service;
};

// The default emulated camera (vendor 0x04FC) with another product id and serial.
ovtest::CameraSpec cameraSpec(uint16_t productId, std::optional<std::string> serial);

// The info line logged for the arrival of `spec` plugged in as `handle`.
std::string arrivalLine(const ovtest::CameraSpec& spec, const ovtest::CameraHandle& handle);

}  // namespace hotplug_test
