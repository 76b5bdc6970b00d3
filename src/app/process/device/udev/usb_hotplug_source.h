#pragma once

// UsbHotplugSource: delivers the USB arrivals and removals that a udev
// monitor receives to handlers on the thread of an event loop (the daemon's
// main loop), and remembers what each arrival reported by sysfs path, so that
// a removal whose sysfs attributes can no longer be read still names the
// device that left.
//
// Thread rules
// - Construct it, and call watch() and rememberArrival(), on the loop thread.
// - Handlers run on the loop thread, one at a time, and must not destroy the
//   source (they may detach it).
// - unwatch() and detach() may be called from any thread. After detach()
//   returns no handler is running or will run again:
//   - on the loop thread it removes the descriptor from the loop at once;
//   - on another thread it waits for a handler in progress to return, then
//     posts the removal of the descriptor to the loop. It never waits for the
//     loop itself, so it is safe while the loop runs and after it has stopped;
//     the monitor stays open (its descriptor number cannot be reused) until
//     the loop has removed it or the loop is destroyed.
// - The loop must still exist when detach() runs (the destructor detaches).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "udev_usb_monitor.h"
#include "udev_usb_registry.h"

namespace ov::platform {
class EventLoop;
}

namespace device_helper {

// What arrivals reported, keyed by sysfs path.
class UsbArrivalRecords {
public:
    // Remembers `device` under its sysfs path, replacing an older record.
    void remember(const UsbDeviceProperties& device);
    // For a removal: when its sysfs path has a record, returns the record and
    // forgets it; otherwise returns `removed` unchanged.
    UsbDeviceProperties takeForRemoval(const UsbDeviceProperties& removed);

private:
    std::map<std::string, UsbDeviceProperties> bySysPath_;
};

class UsbHotplugSource {
public:
    using Handler = std::function<void(const UsbDeviceProperties& device)>;

    // Registers the monitor's descriptor with `loop`. Loop thread only. The
    // monitor need not receive yet (see UdevUsbMonitor::receiveUsbDevices).
    UsbHotplugSource(ov::platform::EventLoop& loop, std::unique_ptr<UdevUsbMonitor> monitor);
    // Detaches.
    ~UsbHotplugSource();

    UsbHotplugSource(const UsbHotplugSource&) = delete;
    UsbHotplugSource& operator=(const UsbHotplugSource&) = delete;

    UdevUsbMonitor& monitor();

    // Routes every arrival (or removal) to `handler`, replacing an earlier
    // handler of that action. Returns the registration's id, never 0. Loop
    // thread only.
    unsigned int watch(UsbDeviceAction action, Handler handler);
    // Ends the registration `id`; events of its action are then dropped. An
    // unknown id is ignored. Any thread.
    void unwatch(unsigned int id);

    // Remembers a device found present by an enumeration, as if it had
    // arrived. Loop thread only.
    void rememberArrival(const UsbDeviceProperties& device);

    // Stops all delivery (see the thread rules above). Idempotent.
    void detach();

private:
    struct State;
    static void onReadable(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace device_helper
