/*
 * Drains the udev monitor on the event loop's thread and passes each arrival or removal to the
 * handler registered for that action. Arrivals are recorded by sysfs path, and a removal takes its
 * record back, so its handler sees the properties read while the device was present. State is
 * shared with the loop's callbacks and may outlive the source. Its mutex covers the registrations
 * and the two flags by which detach() and onReadable() agree on when the last handler call has
 * ended.
 */
#include "usb_hotplug_source.h"

#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/event_loop.h"

namespace device_helper {

// ---------------------------------------------------------------- UsbArrivalRecords

void UsbArrivalRecords::remember(const UsbDeviceProperties& device)
{
    bySysPath_[device.sysPath] = device;
}

UsbDeviceProperties UsbArrivalRecords::takeForRemoval(const UsbDeviceProperties& removed)
{
    auto it = bySysPath_.find(removed.sysPath);
    if (it == bySysPath_.end()) {
        return removed;
    }
    UsbDeviceProperties recorded = std::move(it->second);
    // The record is used up, so a later device at the same path cannot be reported with these
    // properties.
    bySysPath_.erase(it);
    return recorded;
}

// ---------------------------------------------------------------- UsbHotplugSource

// Shared by the source and the loop's registrations (the descriptor handler
// and a pending removal task), so the monitor stays open until the loop has
// let go of its descriptor.
struct UsbHotplugSource::State {
    struct Registration {
        unsigned int id = 0;
        Handler handler;
    };

    State(ov::platform::EventLoop& loop, std::unique_ptr<UdevUsbMonitor> monitor)
        : loop(loop), monitor(std::move(monitor)), fd(this->monitor->fd())
    {
    }

    Registration& registrationFor(UsbDeviceAction action)
    {
        return action == UsbDeviceAction::Added ? arrivals : removals;
    }

    ov::platform::EventLoop& loop;
    const std::unique_ptr<UdevUsbMonitor> monitor;
    // Must stay declared after monitor: members are initialized in declaration order, and the
    // constructor reads the descriptor through this->monitor because its parameter of the same
    // name has been moved from.
    const int fd;
    UsbArrivalRecords records;  // loop thread only

    std::mutex mutex;  // guards everything below
    std::condition_variable handlerReturned;
    bool detached = false;
    bool inHandler = false;
    unsigned int lastId = 0;
    Registration arrivals;
    Registration removals;
};

UsbHotplugSource::UsbHotplugSource(ov::platform::EventLoop& loop, std::unique_ptr<UdevUsbMonitor> monitor)
    : state_(std::make_shared<State>(loop, std::move(monitor)))
{
    // The callback holds its own reference to the state, not to the source.
    loop.addFd(state_->fd, POLLIN, [state = state_](short) { onReadable(state); });
}

UsbHotplugSource::~UsbHotplugSource()
{
    detach();
}

UdevUsbMonitor& UsbHotplugSource::monitor()
{
    return *state_->monitor;
}

// A replaced registration's id no longer matches anything: after ids 1 for arrivals, 2 for
// removals and 3 for arrivals again, unwatch(1) does nothing.
unsigned int UsbHotplugSource::watch(UsbDeviceAction action, Handler handler)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::Registration& registration = state_->registrationFor(action);
    registration.id = ++state_->lastId;
    registration.handler = std::move(handler);
    return registration.id;
}

// Unlike detach() this does not wait: onReadable() calls a copy of the handler, so a call under
// way may end after the return.
void UsbHotplugSource::unwatch(unsigned int id)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (State::Registration* registration : {&state_->arrivals, &state_->removals}) {
        if (id != 0 && registration->id == id) {
            *registration = State::Registration{};
        }
    }
}

void UsbHotplugSource::rememberArrival(const UsbDeviceProperties& device)
{
    state_->records.remember(device);
}

void UsbHotplugSource::detach()
{
    State& state = *state_;
    const bool onLoopThread = state.loop.isLoopThread();
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.detached) {
            return;
        }
        // Set before the wait, so no further handler can start while this thread waits for the
        // current one. On the loop thread there is no wait, since the caller may be that very
        // handler and would wait for itself.
        state.detached = true;
        if (!onLoopThread) {
            state.handlerReturned.wait(lock, [&state] { return !state.inHandler; });
        }
    }
    if (onLoopThread) {
        state.loop.removeFd(state.fd);
    } else {
        // The task's copy of the state keeps the monitor and its descriptor open until the task
        // has run or been dropped.
        state.loop.post([state = state_] { state->loop.removeFd(state->fd); });
    }
}

void UsbHotplugSource::onReadable(const std::shared_ptr<State>& state)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->detached) {
                break;
            }
        }
        std::optional<UsbDeviceEvent> event = state->monitor->receive();
        if (!event) {
            return;
        }

        UsbDeviceProperties device;
        if (event->action == UsbDeviceAction::Added) {
            device = std::move(event->device);
            // An arrival whose ids both read 0 is still delivered, but it does not overwrite an
            // earlier record of that path.
            if (device.vendorId != 0 || device.productId != 0) {
                state->records.remember(device);
            }
        } else {
            // Taken before the handler lookup, so the record is dropped even when nobody watches
            // removals.
            device = state->records.takeForRemoval(event->device);
        }

        Handler handler;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->detached) {
                break;
            }
            handler = state->registrationFor(event->action).handler;
            if (!handler) {
                continue;
            }
            // Set under the same lock as the detached check: detach() either is seen by that check
            // or sees this flag and waits. The handler is copied and called without the lock, so
            // it may itself call unwatch() or detach().
            state->inHandler = true;
        }
        // Clears the flag at the end of each pass, also when the handler throws, so that a waiting
        // detach() is woken.
        struct HandlerReturn {
            State& state;
            ~HandlerReturn()
            {
                {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    state.inHandler = false;
                }
                state.handlerReturned.notify_all();
            }
        } handlerReturn{*state};
        handler(device);
    }
    // Detached from another thread: the posted removal may not have run yet.
    state->loop.removeFd(state->fd);
}

}  // namespace device_helper
