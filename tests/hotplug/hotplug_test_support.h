#pragma once

// What the hot-plug tests drive the service with: a debounce clock the test
// moves by hand and a service with a main loop of its own. They observe it
// with the captured log and the recording callback of tests/support/.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device/hotplug/hotplug_debounce_clock.h"
#include "fixture/virtual_camera.h"
#include "platform/event_loop_thread.h"
#include "support/log_capture.h"
#include "support/recording_callback.h"

namespace hotplug_test {

using namespace std::chrono_literals;

using test_support::HotplugReport;
using test_support::kWaitTimeout;
using test_support::LogCapture;
using test_support::LogLine;
using test_support::RecordingCallback;

// A clock of the service that stands still until the test moves it. A
// thread waiting on it (the debounce worker with a removal pending, an open
// waiting out the retired-context hold-off) re-reads it every few
// milliseconds. The clock notes each wait and its deadline, so that a test
// can tell what a waiting thread waits for.
class ManualDebounceClock : public device_helper::HotplugDebounceClock {
public:
    TimePoint now() const override;
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override;
    void advance(std::chrono::milliseconds by);

    // Waits until `n` waits for `deadline` have begun since the clock was
    // last moved. With n = 2 the second of them began after the waiting
    // thread had read the clock as it is now, and found it still early.
    bool waitForWaits(TimePoint deadline, size_t n = 1, std::chrono::milliseconds timeout = kWaitTimeout) const;

private:
    // Guards the members below; taken inside the service's own locks, and
    // nothing is called while it is held.
    mutable std::mutex mutex_;
    mutable std::condition_variable waited_;
    TimePoint now_ = std::chrono::steady_clock::now();
    mutable std::map<TimePoint, size_t> waitsSinceMoved_;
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

    // Returns once the loop has handled every hot-plug notice that had reached
    // this process when it was called (an emulator call returns once its
    // uevent has been sent). Not on the loop thread.
    void handleWaitingNotices();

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
