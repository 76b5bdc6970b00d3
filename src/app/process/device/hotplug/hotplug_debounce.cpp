// The removal debounce: a removal notice of a camera waits 3 s on a queue
// served by one worker thread. An arrival of the same device cancels it; when
// it is due, the USB registry is searched once more, and only a device that is
// still gone is confirmed: its session is closed, then the client is told.

#include <chrono>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/process/device/device_id.h"
#include "app/process/device/udev/udev_usb_registry.h"
#include "hotplug_watcher.h"

namespace device_helper {

void HotplugWatcher::startHotplugRemoveDebounceWorker()
{
    if (debounceThread.joinable()) {
        return;
    }
    {
        ov::MutexLocker lock(pendingMutex);
        debounceStop.store(false);
        pendingRemovals.clear();
    }
    debounceThread = std::thread(&HotplugWatcher::hotplugRemoveDebounceThreadFunc, this);
}

void HotplugWatcher::stopHotplugRemoveDebounceWorker()
{
    {
        ov::MutexLocker lock(pendingMutex);
        debounceStop.exchange(true);
        pendingRemovals.clear();
    }
    pendingCv.notify_all();
    if (debounceThread.joinable()) {
        debounceThread.join();
    }
}

void HotplugWatcher::queueHotplugDeviceRemoval(int vid, int pid, const std::string& serial)
{
    const std::string deviceId = makeDeviceId(vid, pid, serial);
    const PendingHotplugRemoval removal{vid, pid, serial, clock_.now() + kRemovalDebounceDelay};
    {
        ov::MutexLocker lock(pendingMutex);
        if (debounceStop.load()) {
            return;
        }
        // A second notice for the same id pushes its due time back.
        pendingRemovals.insert_or_assign(deviceId, removal);
    }
    logger_->info("[hotplug debounce] Queued USB removal for {}, delay={}ms", deviceId, kRemovalDebounceDelay.count());
    pendingCv.notify_one();
}

void HotplugWatcher::cancelHotplugDeviceRemoval(const std::string& deviceId)
{
    if (deviceId.empty()) {
        return;
    }
    {
        ov::MutexLocker lock(pendingMutex);
        if (pendingRemovals.erase(deviceId) == 0) {
            return;
        }
    }
    logger_->info("[hotplug debounce] Cancelled pending USB removal for {}", deviceId);
    pendingCv.notify_one();
}

void HotplugWatcher::hotplugRemoveDebounceThreadFunc()
{
    logger_->info("[hotplug debounce] Remove debounce worker started");
    ov::MutexLocker lock(pendingMutex);
    for (;;) {
        pendingCv.wait(lock,
                       [this]() OV_REQUIRES(pendingMutex) { return debounceStop.load() || !pendingRemovals.empty(); });
        if (debounceStop.load()) {
            break;
        }

        // The earliest due time wins; on a tie the smallest id (the map's
        // order), since only a strictly earlier time replaces the choice.
        // Chosen afresh on every pass: queue, re-queue and cancel all wake us.
        auto chosen = pendingRemovals.begin();
        for (auto it = std::next(chosen); it != pendingRemovals.end(); ++it) {
            if (it->second.dueTime < chosen->second.dueTime) {
                chosen = it;
            }
        }

        if (clock_.now() >= chosen->second.dueTime) {
            const std::string deviceId = chosen->first;
            const PendingHotplugRemoval removal = chosen->second;
            pendingRemovals.erase(chosen);
            lock.unlock();
            confirmHotplugDeviceRemoval(deviceId, removal);
            lock.lock();
        } else {
            clock_.waitUntil(pendingCv.native(), lock.native(), chosen->second.dueTime);
        }
    }
    lock.unlock();
    logger_->info("[hotplug debounce] Remove debounce worker stopped");
}

bool HotplugWatcher::isUsbDeviceStillAttached(int vid, int pid, const std::string& serial)
{
    const std::optional<std::vector<UsbDeviceProperties>> attached = listAttachedUsbDevices();
    if (!attached) {
        return false;
    }
    const auto low16 = [](int value) { return static_cast<unsigned>(value) & 0xFFFFu; };
    for (const UsbDeviceProperties& device : *attached) {
        // An empty serial matches any device of that vendor and product.
        if (low16(device.vendorId) == low16(vid) && low16(device.productId) == low16(pid) &&
            (serial.empty() || device.serial == serial)) {
            return true;
        }
    }
    return false;
}

void HotplugWatcher::confirmHotplugDeviceRemoval(const std::string& deviceId, const PendingHotplugRemoval& removal)
{
    if (isUsbDeviceStillAttached(removal.vid, removal.pid, removal.serial)) {
        logger_->info("[hotplug debounce] Ignored transient USB removal for {}; device is still attached", deviceId);
        return;
    }
    logger_->info("[hotplug debounce] Confirmed USB removal for {}", deviceId);
    {
        ov::MutexLocker lock(attachedDeviceIdsMutex);
        attachedDeviceIds.erase(deviceId);
    }
    sink_.cameraRemoved(deviceId, removal);
}

}  // namespace device_helper
