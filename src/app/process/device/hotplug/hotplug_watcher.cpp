// The USB hot-plug monitor: a udev monitor of USB devices attached to the
// daemon's main loop. Arrivals of the maker's cameras are reported at once;
// removals go through the debounce (hotplug_debounce.cpp).

#include "hotplug_watcher.h"

#include <cassert>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/process/device/device_id.h"
#include "app/process/device/udev/udev_usb_monitor.h"
#include "app/process/device/udev/udev_usb_registry.h"
#include "app/process/device/udev/usb_hotplug_source.h"
#include "platform/event_loop.h"

namespace device_helper {

HotplugWatcher::HotplugWatcher(ov::platform::EventLoop* loop, const HotplugDebounceClock& clock, HotplugSink& sink,
                               std::shared_ptr<spdlog::logger> logger)
    : mainLoop(loop), clock_(clock), sink_(sink), logger_(std::move(logger))
{
}

HotplugWatcher::~HotplugWatcher()
{
    stopHotplugMonitor();
    ov::MutexLocker control(hotplugControlMutex);
    stopHotplugRemoveDebounceWorker();
}

bool HotplugWatcher::startHotplugMonitor()
{
    ov::MutexLocker control(hotplugControlMutex);
    if (hotplugRunning.load()) {
        return true;
    }
    logger_->info("[startHotplugMonitor] Starting IOKit USB hotplug monitor...");
    try {
        startHotplugRemoveDebounceWorker();
    } catch (const std::system_error& e) {
        logger_->error("[startHotplugMonitor] Could not start the removal debounce worker: {}", e.what());
        return false;
    }

    bool attached = false;
    if (mainLoop == nullptr) {
        logger_->error("[startHotplugMonitor] No main event loop to attach the USB monitor to");
    } else {
        try {
            // Inline on the loop thread; otherwise the loop runs it and this
            // thread waits until the monitor is in place.
            mainLoop->postAndWait([this, &attached] {
                try {
                    attached = attachHotplugMonitorOnLoopThread();
                } catch (...) {
                    detachHotplugMonitor();
                    throw;
                }
            });
        } catch (const std::exception& e) {
            logger_->error("[startHotplugMonitor] Attaching the USB monitor to the main loop failed: {}", e.what());
        }
    }
    if (!attached) {
        stopHotplugRemoveDebounceWorker();
        return false;
    }

    hotplugRunning.store(true);
    logger_->info("[startHotplugMonitor] IOKit USB hotplug monitor started successfully");
    return true;
}

bool HotplugWatcher::attachHotplugMonitorOnLoopThread()
{
    assert(mainLoop != nullptr && mainLoop->isLoopThread());
    std::unique_ptr<UdevUsbMonitor> monitor = UdevUsbMonitor::open();
    if (!monitor) {
        logger_->error("[startHotplugMonitor] IONotificationPortCreate failed");
        return false;
    }
    notifyPort = std::make_unique<UsbHotplugSource>(*mainLoop, std::move(monitor));

    // Receiving starts before the present devices are listed, so a device
    // that arrives in between is not missed (at worst it is seen twice, and
    // the second arrival is a duplicate).
    if (!notifyPort->monitor().receiveUsbDevices()) {
        logger_->error("[startHotplugMonitor] IOServiceMatching failed");
        detachHotplugMonitor();
        return false;
    }
    attachedIterator = notifyPort->watch(
        UsbDeviceAction::Added, [this](const UsbDeviceProperties& device) { handleUsbDeviceAttached(device); });

    // The devices present now arrive first; with no callback set (the daemon's
    // start-up) they are only recorded.
    std::optional<std::vector<UsbDeviceProperties>> present = listAttachedUsbDevices();
    if (!present) {
        logger_->error("[startHotplugMonitor] IOServiceMatching failed");
        detachHotplugMonitor();
        return false;
    }
    for (const UsbDeviceProperties& device : *present) {
        notifyPort->rememberArrival(device);
        handleUsbDeviceAttached(device);
    }

    removedIterator = notifyPort->watch(UsbDeviceAction::Removed,
                                        [this](const UsbDeviceProperties& device) { handleUsbDeviceRemoved(device); });
    return true;
}

void HotplugWatcher::stopHotplugMonitor()
{
    ov::MutexLocker control(hotplugControlMutex);
    if (!hotplugRunning.load()) {
        return;
    }
    hotplugRunning.store(false);
    // Queued removals are dropped, never confirmed; attachedDeviceIds stays.
    stopHotplugRemoveDebounceWorker();
    detachHotplugMonitor();
    logger_->info("[stopHotplugMonitor] IOKit USB hotplug monitor stopped");
}

void HotplugWatcher::detachHotplugMonitor()
{
    if (!notifyPort) {
        return;
    }
    for (unsigned int* registration : {&attachedIterator, &removedIterator}) {
        if (*registration != 0) {
            notifyPort->unwatch(*registration);
            *registration = 0;
        }
    }
    notifyPort->detach();
    notifyPort.reset();
}

void HotplugWatcher::handleUsbDeviceAttached(const UsbDeviceProperties& device)
{
    assert(mainLoop != nullptr && mainLoop->isLoopThread());
    if (device.vendorId != kCameraVendorId) {
        return;
    }
    sink_.usbEventNoticed(/*arrived=*/true);

    const std::string deviceId = makeDeviceId(device.vendorId, device.productId, device.serial);
    // A camera that drops off the bus and comes straight back causes no event.
    cancelHotplugDeviceRemoval(deviceId);

    bool duplicate = false;
    {
        ov::MutexLocker lock(attachedDeviceIdsMutex);
        duplicate = !attachedDeviceIds.insert(deviceId).second;
    }
    if (duplicate) {
        logger_->debug("[handleUsbDeviceAttached] Skipping duplicate: {}", deviceId);
        return;
    }

    logger_->info("[handleUsbDeviceAttached] USB ARRIVED VID:{:04x} PID:{:04x} bus={} addr={} serial='{}' "
                  "manufacturer='{}' product='{}'",
                  device.vendorId, device.productId, device.busNumber, device.deviceAddress, device.serial,
                  device.manufacturer, device.product);
    sink_.cameraArrived(device);
}

void HotplugWatcher::handleUsbDeviceRemoved(const UsbDeviceProperties& device)
{
    assert(mainLoop != nullptr && mainLoop->isLoopThread());
    if (device.vendorId != kCameraVendorId) {
        return;
    }
    sink_.usbEventNoticed(/*arrived=*/false);
    logger_->info("[handleUsbDeviceRemoved] USB REMOVED VID:{:04x} PID:{:04x} serial='{}'", device.vendorId,
                  device.productId, device.serial);
    // Reported only once the debounce confirms it; attachedDeviceIds is left alone.
    queueHotplugDeviceRemoval(device.vendorId, device.productId, device.serial);
}

}  // namespace device_helper
