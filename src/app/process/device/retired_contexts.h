#pragma once
// RetiredContexts: the library contexts of closed cameras, kept until they
// may safely be released. Releasing a context (uvc_exit, its USB event
// thread, libusb_exit) tears down the USB library's hot-plug state, which
// must not happen while the USB stack is still settling: after a context was
// retired or a camera left, releases are held off for 2000 ms, after a
// camera arrived for 500 ms (the latest event sets the instant, it is not
// raised). An open pipeline releases every retired context once the hold-off
// has passed; the service's destruction leaves them to the system.
//
// Thread rules: every operation may be called from any thread.
// retiredMutex is a leaf: nothing else is taken while it is held, and no
// context is released under it.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "app/process/device/hotplug/hotplug_debounce_clock.h"
#include "framework/thread/mutex.h"

namespace spdlog {
class logger;
}

namespace device_helper {

class UvcLibraryContext;

class RetiredContexts {
public:
    using TimePoint = HotplugDebounceClock::TimePoint;

    // Hold-offs after a retirement or a removal, and after an arrival.
    static constexpr std::chrono::milliseconds kRetireQuietTime{2000};
    static constexpr std::chrono::milliseconds kArrivalQuietTime{500};
    // The longest an open waits for the hold-off to pass: a hold-off that
    // keeps moving (a camera that keeps coming and going, a client that keeps
    // restarting the monitor or closing cameras) would otherwise hold the
    // open until its watchdog ends the daemon.
    static constexpr std::chrono::milliseconds kRetiredReleaseMaxWait{4000};

    // `clock` times the hold-off and outlives this object; `logger` takes the
    // "[uvc context cleanup]" lines. Nothing is held off before the first
    // event.
    RetiredContexts(const HotplugDebounceClock& clock, std::shared_ptr<spdlog::logger> logger);
    // Releases whatever is still queued; the service abandons its contexts
    // before it gets here.
    ~RetiredContexts();
    RetiredContexts(const RetiredContexts&) = delete;
    RetiredContexts& operator=(const RetiredContexts&) = delete;

    // Queues the contexts of a closed camera (null is ignored) and holds
    // releases off for kRetireQuietTime.
    void retireUvcContext(std::unique_ptr<UvcLibraryContext> context);
    // Holds releases off after a camera arrived (kArrivalQuietTime) or left
    // (kRetireQuietTime).
    void noteUvcHotplugEvent(bool arrived);
    // An open pipeline's step: waits until the hold-off has passed, then
    // releases every retired context in queue order, with no lock held, and
    // logs how many. Returns at once when none is queued. Waits at most
    // kRetiredReleaseMaxWait; the open then goes on (logged) and the
    // contexts stay for a later one.
    void releaseRetiredUvcContextsBeforeOpen();
    // Leaves the queued contexts to the system without releasing them (the
    // service's destruction), logging how many when there were any.
    void abandonRetiredUvcContexts();

private:
    const HotplugDebounceClock& clock_;
    const std::shared_ptr<spdlog::logger> logger_;

    // Guards the queue and the hold-off; a leaf.
    ov::Mutex retiredMutex;
    // Signalled (one waiter: the open pipeline) whenever the queue or the
    // hold-off changes.
    ov::ConditionVariable retiredCv;
    std::deque<std::unique_ptr<UvcLibraryContext>> retiredContexts OV_GUARDED_BY(retiredMutex);
    TimePoint retiredReleaseNotBefore OV_GUARDED_BY(retiredMutex);
};

}  // namespace device_helper
