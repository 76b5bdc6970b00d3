/*
 * Turns libudev's queued netlink events into arrivals and removals of USB devices. A caller opens
 * the monitor, starts reception with receiveUsbDevices(), then calls receive() whenever fd() is
 * readable until it yields nullopt. Properties are read while the udev device is still held, so
 * the returned event owns its data.
 */
#include "udev_usb_monitor.h"

#include <cstring>

namespace device_helper {

std::unique_ptr<UdevUsbMonitor> UdevUsbMonitor::open()
{
    UdevContextPtr context(udev_new());
    if (!context) {
        return nullptr;
    }
    UdevMonitorPtr monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
    if (!monitor) {
        return nullptr;
    }
    return std::unique_ptr<UdevUsbMonitor>(new UdevUsbMonitor(std::move(context), std::move(monitor)));
}

UdevUsbMonitor::UdevUsbMonitor(UdevContextPtr context, UdevMonitorPtr monitor)
    : context_(std::move(context)), monitor_(std::move(monitor))
{
}

bool UdevUsbMonitor::receiveUsbDevices()
{
    // The filter goes in before reception starts, so events of other devices are not queued in
    // between.
    return udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "usb", "usb_device") >= 0 &&
           udev_monitor_enable_receiving(monitor_.get()) >= 0;
}

int UdevUsbMonitor::fd() const
{
    return udev_monitor_get_fd(monitor_.get());
}

std::optional<UsbDeviceEvent> UdevUsbMonitor::receive()
{
    for (;;) {
        UdevDevicePtr device(udev_monitor_receive_device(monitor_.get()));
        if (!device) {
            return std::nullopt;
        }
        const char* action = udev_device_get_action(device.get());
        if (action == nullptr) {
            continue;
        }
        UsbDeviceEvent event;
        if (std::strcmp(action, "add") == 0) {
            event.action = UsbDeviceAction::Added;
        } else if (std::strcmp(action, "remove") == 0) {
            event.action = UsbDeviceAction::Removed;
        } else {
            // Goes on to the next event, because nullopt would tell the caller that the queue is
            // empty.
            continue;
        }
        event.device = readUsbDeviceProperties(device.get());
        return event;
    }
}

}  // namespace device_helper
