#include "device_helper_service_impl.h"

#include <functional>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/process/device/udev/udev_usb_registry.h"
#include "app/process/device/uvc/uvc_library_context.h"
#include "device_enumeration.h"
#include "device_id.h"
#include "platform/log_text.h"

namespace device_helper {

// ---------------------------------------------------------------- construction

DeviceHelperServiceImpl::DeviceHelperServiceImpl(ov::platform::EventLoop* loop,
                                                 std::unique_ptr<HotplugDebounceClock> clock)
    : debounceClock(clock ? std::move(clock) : std::make_unique<SteadyHotplugDebounceClock>()),
      retired(*debounceClock, spdlog::default_logger()), logger(spdlog::default_logger()),
      watcher(loop, *debounceClock, *this, spdlog::default_logger())
{
}

DeviceHelperServiceImpl::~DeviceHelperServiceImpl()
{
    watcher.stopHotplugMonitor();
    {
        ov::MutexLocker lock(sessionsMutex);
        for (auto& entry : sessions) {
            closeSession(*entry.second);
        }
        sessions.clear();
    }
    retired.abandonRetiredUvcContexts();
    logger.reset();
}

// ---------------------------------------------------------------- callback slot

void DeviceHelperServiceImpl::setCallback(IDeviceHelperCallback* cb)
{
    ov::MutexLocker lock(callbackMutex);
    callback = cb;
}

void DeviceHelperServiceImpl::clearCallbackIf(IDeviceHelperCallback* cb)
{
    ov::MutexLocker lock(callbackMutex);
    if (callback == cb) {
        callback = nullptr;
    }
}

// ---------------------------------------------------------------- hot-plug

bool DeviceHelperServiceImpl::startHotplugMonitor()
{
    return watcher.startHotplugMonitor();
}

void DeviceHelperServiceImpl::stopHotplugMonitor()
{
    watcher.stopHotplugMonitor();
}

void DeviceHelperServiceImpl::usbEventNoticed(bool arrived)
{
    retired.noteUvcHotplugEvent(arrived);
}

void DeviceHelperServiceImpl::cameraArrived(const UsbDeviceProperties& device)
{
    invokeCallback([&device](IDeviceHelperCallback& cb) {
        cb.onDeviceHotplug(device.vendorId, device.productId, device.serial, "", device.manufacturer, device.product,
                           /*added=*/true);
    });
}

void DeviceHelperServiceImpl::cameraRemoved(const std::string& deviceId, const PendingHotplugRemoval& removal)
{
    // The session goes first, then the client hears of the removal.
    IDeviceHelperService& service = *this;
    service.closeDevice(deviceId);
    invokeCallback([&removal](IDeviceHelperCallback& cb) {
        cb.onDeviceHotplug(removal.vid, removal.pid, removal.serial, "", "", "", /*added=*/false);
    });
}

// ---------------------------------------------------------------- session table

SessionRef DeviceHelperServiceImpl::getSession(const std::string& deviceId)
{
    ov::MutexLocker lock(sessionsMutex);
    auto it = sessions.find(deviceId);
    return SessionRef(it == sessions.end() ? nullptr : it->second.get());
}

std::string DeviceHelperServiceImpl::makeDeviceId(int vid, int pid, const std::string& serial)
{
    return device_helper::makeDeviceId(vid, pid, serial);
}

std::string DeviceHelperServiceImpl::canonicalDeviceId(const std::string& deviceId)
{
    return device_helper::canonicalDeviceId(deviceId);
}

// ---------------------------------------------------------------- operations on a session

std::string DeviceHelperServiceImpl::enumerateDevices()
{
    return enumerateCameraDevices();
}

bool DeviceHelperServiceImpl::startStreaming(const std::string& deviceId, int width, int height, int fps, int format,
                                             bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly,
                                             std::string& shmName, std::string& semNotEmptyName,
                                             std::string& semEmptyName)
{
    return startStreamingFor(std::nullopt, deviceId, width, height, fps, format, decodeFrame, deliverNativeMjpeg,
                             captureRawOnly, shmName, semNotEmptyName, semEmptyName);
}

bool DeviceHelperServiceImpl::startStreamingFor(const std::optional<ClientIdentity>& client,
                                                const std::string& deviceId, int width, int height, int fps, int format,
                                                bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly,
                                                std::string& shmName, std::string& semNotEmptyName,
                                                std::string& semEmptyName)
{
    logger->info("[startStreaming] Looking for deviceId: {}, available sessions:", ov::platform::logText(deviceId));
    {
        ov::MutexLocker lock(sessionsMutex);
        for (const auto& entry : sessions) {
            logger->info("  - session key: {}", entry.first);
        }
    }
    SessionRef session = getSession(deviceId);
    if (!session) {
        logger->error("[startStreaming] Session not found or deviceHandle is null for: {}",
                      ov::platform::logText(deviceId));
        return false;
    }
    return session->startStreaming(client, width, height, fps, format, decodeFrame, deliverNativeMjpeg, captureRawOnly,
                                   shmName, semNotEmptyName, semEmptyName);
}

void DeviceHelperServiceImpl::stopStreaming(const std::string& deviceId)
{
    logger->info("[stopStreaming] Called for device={}", ov::platform::logText(deviceId));
    SessionRef session = getSession(deviceId);
    if (!session) {
        logger->info("[stopStreaming] No session found for device={}", ov::platform::logText(deviceId));
        return;
    }
    session->stopStreaming();
}

bool DeviceHelperServiceImpl::setDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl,
                                               const std::vector<uint8_t>& data)
{
    SessionRef session = getSession(deviceId);
    return session && session->setDeviceControl(unit, ctrl, data);
}

bool DeviceHelperServiceImpl::getDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl, int len,
                                               int reqCode, std::vector<uint8_t>& out)
{
    SessionRef session = getSession(deviceId);
    return session && session->getDeviceControl(unit, ctrl, len, reqCode, out);
}

std::string DeviceHelperServiceImpl::getSupportedResolutions(const std::string& deviceId)
{
    SessionRef session = getSession(deviceId);
    if (!session) {
        logger->warn("[getSupportedResolutions] Session not found for device={}", ov::platform::logText(deviceId));
        return "[]";
    }
    return session->getSupportedResolutions();
}

std::string DeviceHelperServiceImpl::getDeviceControls(const std::string& deviceId)
{
    SessionRef session = getSession(deviceId);
    if (!session) {
        logger->warn("[getDeviceControls] Session not found for device={}", ov::platform::logText(deviceId));
        return "[]";
    }
    return session->getDeviceControls();
}

bool DeviceHelperServiceImpl::setHardDetect(const std::string& deviceId, bool enable)
{
    SessionRef session = getSession(deviceId);
    return session && session->setHardDetect(enable);
}

void DeviceHelperServiceImpl::requestRawCapture(const std::string& deviceId)
{
    SessionRef session = getSession(deviceId);
    if (session) {
        session->requestRawCapture();
    }
}

void DeviceHelperServiceImpl::setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                                                    const std::string& savePath, bool pairImage)
{
    setStillImageInStreamFor(std::nullopt, deviceId, streamWidth, streamHeight, savePath, pairImage);
}

void DeviceHelperServiceImpl::setStillImageInStreamFor(const std::optional<ClientIdentity>& client,
                                                       const std::string& deviceId, int streamWidth, int streamHeight,
                                                       const std::string& savePath, bool pairImage)
{
    SessionRef session = getSession(deviceId);
    if (session) {
        session->setStillImageInStream(client, streamWidth, streamHeight, savePath, pairImage);
    }
}

// ---------------------------------------------------------------- retired contexts

void DeviceHelperServiceImpl::retireUvcContext(std::unique_ptr<UvcLibraryContext> context)
{
    retired.retireUvcContext(std::move(context));
}

void DeviceHelperServiceImpl::noteUvcHotplugEvent(bool arrived)
{
    retired.noteUvcHotplugEvent(arrived);
}

void DeviceHelperServiceImpl::releaseRetiredUvcContextsBeforeOpen()
{
    retired.releaseRetiredUvcContextsBeforeOpen();
}

// ---------------------------------------------------------------- what sessions report

void DeviceHelperServiceImpl::onFrameReceived(const std::string& deviceId, int width, int height,
                                              const std::string& format, const std::vector<uint8_t>& data,
                                              int64_t timestampMs)
{
    invokeCallback(
        [&](IDeviceHelperCallback& cb) { cb.onFrameReceived(deviceId, width, height, format, data, timestampMs); });
}

void DeviceHelperServiceImpl::onStillImageReceived(const std::string& deviceId, int pairIndex,
                                                   const std::string& filePath)
{
    invokeCallback([&](IDeviceHelperCallback& cb) { cb.onStillImageReceived(deviceId, pairIndex, filePath); });
}

void DeviceHelperServiceImpl::onHardButtonPressed(const std::string& deviceId)
{
    invokeCallback([&](IDeviceHelperCallback& cb) { cb.onHardButtonPressed(deviceId); });
}

void DeviceHelperServiceImpl::runAsOpenPipeline(const std::function<void()>& pipeline)
{
    ov::MutexLocker openLock(openMutex);
    pipeline();
}

}  // namespace device_helper
