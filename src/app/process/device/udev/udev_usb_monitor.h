#pragma once

// A monitor on udev's netlink source that receives the arrivals and removals
// of USB devices (subsystem "usb", devtype "usb_device") once the udev daemon
// has processed them.
//
// Not thread-safe: one thread at a time (the hot-plug monitor hands it to the
// main loop's thread after creating it).

#include <memory>
#include <optional>

#include "udev_handles.h"
#include "udev_usb_registry.h"

namespace device_helper {

enum class UsbDeviceAction { Added, Removed };

struct UsbDeviceEvent {
    UsbDeviceAction action = UsbDeviceAction::Added;
    // The device's sysfs attributes as they read when the event was received:
    // complete for an arrival, often empty for a removal (sysfs may already be
    // gone); sysPath is always set.
    UsbDeviceProperties device;
};

class UdevUsbMonitor {
public:
    // Creates the monitor on the "udev" netlink source; null when libudev
    // cannot create it. It receives nothing until receiveUsbDevices().
    static std::unique_ptr<UdevUsbMonitor> open();

    UdevUsbMonitor(const UdevUsbMonitor&) = delete;
    UdevUsbMonitor& operator=(const UdevUsbMonitor&) = delete;

    // Restricts the monitor to USB devices and starts receiving. False when
    // the filter cannot be installed or the socket cannot be bound.
    bool receiveUsbDevices();

    // The non-blocking descriptor that becomes readable when events are queued.
    int fd() const;

    // The next queued arrival or removal; other actions (bind, change, ...)
    // are skipped. nullopt when nothing is queued. Never blocks.
    std::optional<UsbDeviceEvent> receive();

private:
    UdevUsbMonitor(UdevContextPtr context, UdevMonitorPtr monitor);

    UdevContextPtr context_;
    UdevMonitorPtr monitor_;
};

}  // namespace device_helper
