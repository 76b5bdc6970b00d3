// Opening and closing cameras: the open pipeline with its guards (one
// pipeline at a time, the open watchdog, the retired-context hold-off), the
// close, and the bulk stop and close.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/process/device/session/uvc_open_watchdog.h"
#include "app/process/device/uvc/uvc_library_context.h"
#include "device_helper_service_impl.h"
#include "device_id.h"
#include "platform/log_text.h"

namespace device_helper {

namespace {

// Attempts of the create-context-and-find step of an open.
constexpr int32_t kUvcDiscoveryMaxAttempts = 5;
constexpr std::chrono::milliseconds kUvcDiscoveryRetryDelay{250};

}  // namespace

std::string DeviceHelperServiceImpl::openDevice(int vid, int pid, const std::string& serial)
{
    // Any other vendor's camera (the machine's built-in webcam) is not the
    // daemon's to hand out, whatever its device node's permissions.
    if (cameraSearchVendorId(vid) < 0) {
        logger->warn("[openDevice] Refusing vid={:#06x}: only cameras of vendor {:#06x} are served", vid,
                     kCameraVendorId);
        return {};
    }
    const std::string id = makeDeviceId(vid, pid, serial);
    {
        ov::MutexLocker lock(sessionsMutex);
        if (sessions.count(id) != 0) {
            return id;
        }
    }

    logger->info("[openDevice] vid={:#06x} pid={:#06x} serial='{}' deviceId='{}'", vid, pid,
                 ov::platform::logText(serial), ov::platform::logText(id));

    if (!openMutex.try_lock()) {
        logger->warn("[openDevice] Another libuvc open is still running, rejecting duplicate request for {}",
                     ov::platform::logText(id));
        return {};
    }
    ov::MutexLocker openLock(openMutex, std::adopt_lock);
    std::unique_ptr<CameraSession> displaced;
    const bool opened = runOpenPipeline(vid, pid, serial, id, displaced);
    openLock.unlock();

    // A session stored under the same id by an open that finished while this
    // one ran: it has left the table, so close it as closeDevice does.
    if (displaced) {
        closeSession(*displaced);
    }
    return opened ? id : std::string();
}

bool DeviceHelperServiceImpl::runOpenPipeline(int vid, int pid, const std::string& serial, const std::string& id,
                                              std::unique_ptr<CameraSession>& displaced)
{
    // Watches the whole pipeline, up to the storing of the session: it is the
    // last local to go.
    std::unique_ptr<ScopedUvcOpenWatchdog> watchdog;
    try {
        watchdog = std::make_unique<ScopedUvcOpenWatchdog>(logger, id);
    } catch (const std::system_error& e) {
        logger->error("[openDevice] Could not start the open watchdog for {}: {}", id, e.what());
        return false;
    }

    releaseRetiredUvcContextsBeforeOpen();

    CameraHandle camera = findCamera(vid, pid, serial);
    if (camera.device() == nullptr) {
        return false;
    }
    if (!openFoundCamera(camera)) {
        return false;
    }
    auto session = std::make_unique<CameraSession>(vid, pid, serial, id, std::move(camera), *this, logger);
    {
        ov::MutexLocker lock(sessionsMutex);
        std::unique_ptr<CameraSession>& slot = sessions[id];
        displaced = std::exchange(slot, std::move(session));
    }
    return true;
}

CameraHandle DeviceHelperServiceImpl::findCamera(int vid, int pid, const std::string& serial)
{
    for (int32_t attempt = 1; attempt <= kUvcDiscoveryMaxAttempts; ++attempt) {
        CameraHandle::Step step = CameraHandle::Step::kInit;
        int error = UVC_SUCCESS;
        CameraHandle camera = CameraHandle::find(cameraSearchVendorId(vid), pid, serial, step, error);
        if (camera.device() != nullptr) {
            return camera;
        }
        const char* stepName = step == CameraHandle::Step::kInit ? "uvc_init" : "uvc_find_device";
        const char* text = uvc_strerror(static_cast<uvc_error_t>(error));
        if (attempt == kUvcDiscoveryMaxAttempts) {
            logger->error("[openDevice] {} failed after {} attempts: err={} ({})", stepName, kUvcDiscoveryMaxAttempts,
                          error, text);
        } else {
            logger->warn("[openDevice] {} failed (attempt {}/{}): err={} ({}), retrying in {}ms...", stepName, attempt,
                         kUvcDiscoveryMaxAttempts, error, text, kUvcDiscoveryRetryDelay.count());
            std::this_thread::sleep_for(kUvcDiscoveryRetryDelay);
        }
    }
    return CameraHandle();
}

bool DeviceHelperServiceImpl::openFoundCamera(CameraHandle& camera)
{
    logger->info("[openDevice] uvc_find_device OK, opening handle...");
    const int error = camera.open();
    if (error != UVC_SUCCESS) {
        logger->error("[openDevice] uvc_open failed: err={} ({})", error,
                      uvc_strerror(static_cast<uvc_error_t>(error)));
        camera = CameraHandle();
        return false;
    }
    return true;
}

void DeviceHelperServiceImpl::closeDevice(const std::string& deviceId)
{
    std::unique_ptr<CameraSession> session;
    {
        ov::MutexLocker lock(sessionsMutex);
        auto it = sessions.find(deviceId);
        if (it == sessions.end()) {
            return;
        }
        session = std::move(it->second);
        sessions.erase(it);
    }
    closeSession(*session);
}

void DeviceHelperServiceImpl::closeSession(CameraSession& session)
{
    // Operations still working on the session finish first.
    session.waitUntilUnused();
    session.shutdown();
}

void DeviceHelperServiceImpl::stopAllStreaming()
{
    logger->info("[stopAllStreaming] Stopping all streaming sessions");
    // Counted references keep every session of the walk open (a close waits
    // for them) without holding sessionsMutex while a session's streamMutex
    // is awaited: a start holding that may be waiting for openMutex, and an
    // open holding openMutex for sessionsMutex.
    std::vector<SessionRef> walk;
    {
        ov::MutexLocker lock(sessionsMutex);
        walk.reserve(sessions.size());
        for (auto& entry : sessions) {
            walk.emplace_back(entry.second.get());
        }
    }
    for (SessionRef& session : walk) {
        session->stopStreamingForAll();
    }
}

void DeviceHelperServiceImpl::closeAllDevices()
{
    logger->info("[closeAllDevices] Closing all device sessions");
    stopAllStreaming();
    std::vector<std::string> ids;
    {
        ov::MutexLocker lock(sessionsMutex);
        ids.reserve(sessions.size());
        for (const auto& entry : sessions) {
            ids.push_back(entry.first);
        }
    }
    for (const std::string& id : ids) {
        closeDevice(id);
    }
    logger->info("[closeAllDevices] All devices closed");
}

}  // namespace device_helper
