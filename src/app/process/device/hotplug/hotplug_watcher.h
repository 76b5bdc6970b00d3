#pragma once
// HotplugWatcher: the USB hot-plug monitor and its removal debounce. A udev
// monitor of USB devices, attached to the daemon's main loop, reports the
// arrivals and removal notices of the maker's cameras (other USB devices are
// ignored without a log line):
// - an arrival is reported at once, once per device id until its removal is
//   confirmed (the devices present when the monitor starts arrive first);
// - a removal notice waits kRemovalDebounceDelay on a queue served by one
//   worker thread; an arrival of the same device cancels it, a second notice
//   pushes it back; when it is due, the USB registry is searched once more,
//   and only a device that is still gone is confirmed.
// The watcher reports through its sink (HotplugSink).
//
// Threads
// - startHotplugMonitor() on the loop thread (the daemon's start-up, before
//   the loop runs) attaches at once; from another thread it posts the
//   attachment to the loop and returns once it is in place, so the loop must
//   be running there.
// - stopHotplugMonitor() may be called from any thread, whether the loop runs
//   or has stopped: once it returns no notice is being handled or will be.
//   The destructor stops the monitor and the worker the same way.
// - Start and stop are serialised by hotplugControlMutex; the sink must not
//   call them.
// - The udev handlers run on the loop thread; confirmations on the debounce
//   worker.
//
// Locks: hotplugControlMutex is taken with no other lock held (first in the
// service's order); under it the loop thread reports the devices present at
// start. pendingMutex and attachedDeviceIdsMutex are leaves; the worker
// holds neither while it confirms a removal. The sink is called with no lock
// of the watcher held, save hotplugControlMutex by the starter as said.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "framework/thread/mutex.h"
#include "hotplug_debounce_clock.h"

namespace spdlog {
class logger;
}
namespace ov::platform {
class EventLoop;
}

namespace device_helper {

class UsbHotplugSource;
struct UsbDeviceProperties;

// A removal notice waiting for its debounce delay.
struct PendingHotplugRemoval {
    int32_t vid = 0;
    int32_t pid = 0;
    std::string serial;
    HotplugDebounceClock::TimePoint dueTime{};
};

// What the watcher tells the service.
class HotplugSink {
public:
    virtual ~HotplugSink() = default;

    // An arrival or a removal notice of one of the maker's cameras, before
    // anything else is done about it (duplicates too). Loop thread.
    virtual void usbEventNoticed(bool arrived) = 0;
    // A camera's arrival, once per device id until its removal is confirmed.
    // Loop thread.
    virtual void cameraArrived(const UsbDeviceProperties& device) = 0;
    // A removal the debounce has confirmed. Debounce worker.
    virtual void cameraRemoved(const std::string& deviceId, const PendingHotplugRemoval& removal) = 0;
};

class HotplugWatcher {
public:
    static constexpr std::chrono::milliseconds kRemovalDebounceDelay{3000};

    // `loop` is the daemon's main loop (null: the monitor cannot start);
    // `loop`, `clock` and `sink` outlive the watcher. `clock` times the
    // debounce.
    HotplugWatcher(ov::platform::EventLoop* loop, const HotplugDebounceClock& clock, HotplugSink& sink,
                   std::shared_ptr<spdlog::logger> logger);
    ~HotplugWatcher();
    HotplugWatcher(const HotplugWatcher&) = delete;
    HotplugWatcher& operator=(const HotplugWatcher&) = delete;

    // True once the monitor runs (also when it already ran). False when it
    // cannot attach: no main loop, or the udev monitor cannot be opened or
    // made to receive, or the present devices cannot be listed; or when the
    // debounce worker cannot start.
    bool startHotplugMonitor();
    // Drops the queued removals (never confirmed) and detaches; the devices
    // announced stay announced. No effect when the monitor does not run.
    void stopHotplugMonitor();

private:
    // Steps of startHotplugMonitor on the loop thread, for the caller that
    // holds hotplugControlMutex. Loop thread only. The analysis cannot see a
    // lock held by the thread the loop serves: these two are not checked.
    bool attachHotplugMonitorOnLoopThread() OV_NO_THREAD_SAFETY_ANALYSIS;
    // Stops delivery and drops the udev monitor. Any thread, with
    // hotplugControlMutex held by it or by the caller the loop thread serves.
    void detachHotplugMonitor() OV_NO_THREAD_SAFETY_ANALYSIS;
    // The monitor's handlers. Loop thread only.
    void handleUsbDeviceAttached(const UsbDeviceProperties& device);
    void handleUsbDeviceRemoved(const UsbDeviceProperties& device);

    // --- the removal debounce (hotplug_debounce.cpp)
    // hotplugControlMutex held.
    void startHotplugRemoveDebounceWorker() OV_REQUIRES(hotplugControlMutex);
    // Drops the queued removals and joins the worker. hotplugControlMutex
    // held, or the destructor; never the worker itself.
    void stopHotplugRemoveDebounceWorker() OV_REQUIRES(hotplugControlMutex);
    // Queue or cancel a removal notice. Loop thread (the handlers).
    void queueHotplugDeviceRemoval(int vid, int pid, const std::string& serial);
    void cancelHotplugDeviceRemoval(const std::string& deviceId);
    // The body of the debounce worker and its steps (debounce worker only).
    void hotplugRemoveDebounceThreadFunc();
    static bool isUsbDeviceStillAttached(int vid, int pid, const std::string& serial);
    void confirmHotplugDeviceRemoval(const std::string& deviceId, const PendingHotplugRemoval& removal);

    ov::platform::EventLoop* const mainLoop;  // not owned
    const HotplugDebounceClock& clock_;
    HotplugSink& sink_;
    const std::shared_ptr<spdlog::logger> logger_;

    // Serialises startHotplugMonitor and stopHotplugMonitor, and guards the
    // monitor's state below (the loop thread uses it for the caller that
    // holds the lock).
    ov::Mutex hotplugControlMutex OV_ACQUIRED_BEFORE(attachedDeviceIdsMutex, pendingMutex);
    // The udev monitor attached to mainLoop; exists while the monitor runs.
    std::unique_ptr<UsbHotplugSource> notifyPort OV_GUARDED_BY(hotplugControlMutex);
    // Registrations of the arrival and removal handlers with notifyPort (0 = none).
    unsigned int attachedIterator OV_GUARDED_BY(hotplugControlMutex) = 0;
    unsigned int removedIterator OV_GUARDED_BY(hotplugControlMutex) = 0;
    std::atomic<bool> hotplugRunning{false};  // changed under hotplugControlMutex

    // Device ids whose arrival was reported (loop thread) and not yet a
    // confirmed removal (debounce worker).
    std::set<std::string> attachedDeviceIds OV_GUARDED_BY(attachedDeviceIdsMutex);
    ov::Mutex attachedDeviceIdsMutex;

    std::thread debounceThread OV_GUARDED_BY(hotplugControlMutex);  // or the destructor
    std::map<std::string, PendingHotplugRemoval> pendingRemovals OV_GUARDED_BY(pendingMutex);
    // Guards pendingRemovals and changes of debounceStop, so that the worker
    // cannot miss one between its check and its wait.
    ov::Mutex pendingMutex;
    ov::ConditionVariable pendingCv;
    std::atomic<bool> debounceStop{false};  // changed under pendingMutex
};

}  // namespace device_helper
