// The removal debounce: a removal notice of a camera waits 3 s on a queue
// served by one worker thread. An arrival of the same device cancels it; when
// it is due, the USB registry is searched once more, and only a device that is
// still gone is confirmed: its session is closed, then the client is told.

#include <chrono>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "device_helper_service_impl.h"
#include "udev_usb_registry.h"

namespace device_helper {

namespace {

constexpr std::chrono::milliseconds kRemovalDebounceDelay{3000};

}  // namespace

void DeviceHelperServiceImpl::startHotplugRemoveDebounceWorker()
{
    if (debounceThread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        debounceStop.store(false);
        pendingRemovals.clear();
    }
    debounceThread = std::thread(&DeviceHelperServiceImpl::hotplugRemoveDebounceThreadFunc, this);
}

void DeviceHelperServiceImpl::stopHotplugRemoveDebounceWorker()
{
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        debounceStop.exchange(true);
        pendingRemovals.clear();
    }
    pendingCv.notify_all();
    if (debounceThread.joinable()) {
        debounceThread.join();
    }
}

void DeviceHelperServiceImpl::queueHotplugDeviceRemoval(int vid, int pid, const std::string& serial)
{
    const std::string deviceId = makeDeviceId(vid, pid, serial);
    const PendingHotplugRemoval removal{vid, pid, serial, debounceClock->now() + kRemovalDebounceDelay};
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (debounceStop.load()) {
            return;
        }
        // A second notice for the same id pushes its due time back.
        pendingRemovals.insert_or_assign(deviceId, removal);
    }
    logger->info("[hotplug debounce] Queued USB removal for {}, delay={}ms", deviceId, kRemovalDebounceDelay.count());
    pendingCv.notify_one();
}

void DeviceHelperServiceImpl::cancelHotplugDeviceRemoval(const std::string& deviceId)
{
    if (deviceId.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (pendingRemovals.erase(deviceId) == 0) {
            return;
        }
    }
    logger->info("[hotplug debounce] Cancelled pending USB removal for {}", deviceId);
    pendingCv.notify_one();
}

void DeviceHelperServiceImpl::hotplugRemoveDebounceThreadFunc()
{
    logger->info("[hotplug debounce] Remove debounce worker started");
    std::unique_lock<std::mutex> lock(pendingMutex);
    for (;;) {
        pendingCv.wait(lock, [this] { return debounceStop.load() || !pendingRemovals.empty(); });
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

        if (debounceClock->now() >= chosen->second.dueTime) {
            const std::string deviceId = chosen->first;
            const PendingHotplugRemoval removal = chosen->second;
            pendingRemovals.erase(chosen);
            lock.unlock();
            confirmHotplugDeviceRemoval(deviceId, removal);
            lock.lock();
        } else {
            debounceClock->waitUntil(pendingCv, lock, chosen->second.dueTime);
        }
    }
    lock.unlock();
    logger->info("[hotplug debounce] Remove debounce worker stopped");
}

bool DeviceHelperServiceImpl::isUsbDeviceStillAttached(int vid, int pid, const std::string& serial) const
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

void DeviceHelperServiceImpl::confirmHotplugDeviceRemoval(const std::string& deviceId,
                                                          const PendingHotplugRemoval& removal)
{
    if (isUsbDeviceStillAttached(removal.vid, removal.pid, removal.serial)) {
        logger->info("[hotplug debounce] Ignored transient USB removal for {}; device is still attached", deviceId);
        return;
    }
    logger->info("[hotplug debounce] Confirmed USB removal for {}", deviceId);
    {
        std::lock_guard<std::mutex> lock(attachedDeviceIdsMutex);
        attachedDeviceIds.erase(deviceId);
    }
    // The session goes first, then the client hears of the removal.
    IDeviceHelperService& service = *this;
    service.closeDevice(deviceId);
    invokeCallback([&removal](IDeviceHelperCallback& cb) {
        cb.onDeviceHotplug(removal.vid, removal.pid, removal.serial, "", "", "", /*added=*/false);
    });
}

}  // namespace device_helper
