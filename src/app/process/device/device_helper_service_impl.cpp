#include "device_helper_service_impl.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "device_id.h"
#include "ipc_utils.h"
#include "udev_usb_registry.h"
#include "uvc_library_context.h"
#include "uvc_stream.h"

namespace device_helper {

// ---------------------------------------------------------------- Session

DeviceHelperServiceImpl::Session::Session() = default;
DeviceHelperServiceImpl::Session::~Session() = default;

std::shared_ptr<const DeviceHelperServiceImpl::Session::StillSettings>
DeviceHelperServiceImpl::Session::stillSettings() const
{
    std::lock_guard<std::mutex> lock(stillSettingsMutex);
    return stillSettings_;
}

void DeviceHelperServiceImpl::Session::publishStillSettings(std::shared_ptr<const StillSettings> settings)
{
    std::lock_guard<std::mutex> lock(stillSettingsMutex);
    stillSettings_ = std::move(settings);
}

void DeviceHelperServiceImpl::Session::acquireUse()
{
    std::lock_guard<std::mutex> lock(useMutex);
    ++useCount;
}

void DeviceHelperServiceImpl::Session::releaseUse()
{
    std::lock_guard<std::mutex> lock(useMutex);
    if (--useCount == 0) {
        useCv.notify_all();
    }
}

void DeviceHelperServiceImpl::Session::waitUntilUnused()
{
    std::unique_lock<std::mutex> lock(useMutex);
    useCv.wait(lock, [this] { return useCount == 0; });
}

DeviceHelperServiceImpl::SessionRef::SessionRef(Session* session) : session_(session)
{
    if (session_ != nullptr) {
        session_->acquireUse();
    }
}

DeviceHelperServiceImpl::SessionRef::~SessionRef()
{
    if (session_ != nullptr) {
        session_->releaseUse();
    }
}

DeviceHelperServiceImpl::SessionRef::SessionRef(SessionRef&& other) noexcept
    : session_(std::exchange(other.session_, nullptr))
{
}

DeviceHelperServiceImpl::SessionRef& DeviceHelperServiceImpl::SessionRef::operator=(SessionRef&& other) noexcept
{
    if (this != &other) {
        if (session_ != nullptr) {
            session_->releaseUse();
        }
        session_ = std::exchange(other.session_, nullptr);
    }
    return *this;
}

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
        std::lock_guard<std::mutex> lock(sessionsMutex);
        for (auto& entry : sessions) {
            entry.second->waitUntilUnused();
            shutdownSession(*entry.second);
        }
        sessions.clear();
    }
    abandonRetiredUvcContexts();
    logger.reset();
}

// ---------------------------------------------------------------- callback slot

void DeviceHelperServiceImpl::setCallback(IDeviceHelperCallback* cb)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    callback = cb;
}

void DeviceHelperServiceImpl::clearCallbackIf(IDeviceHelperCallback* cb)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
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

DeviceHelperServiceImpl::SessionRef DeviceHelperServiceImpl::getSession(const std::string& deviceId)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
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

void DeviceHelperServiceImpl::stopLibraryStream(Session& session)
{
    // Returns once the streaming layer's callback thread has ended.
    if (session.stream && session.stream->isRunning()) {
        session.stream->stop();
    }
}

bool DeviceHelperServiceImpl::requestVideoThreadStop(Session& session)
{
    session.isStreaming.store(false);
    {
        // Set under the queue lock so the thread cannot miss it between its
        // check and its wait.
        std::lock_guard<std::mutex> lock(session.rawMutex);
        session.videoThreadStop.exchange(true);
    }
    session.rawCv.notify_all();
    return session.channel.wakeWriter();
}

void DeviceHelperServiceImpl::stopVideoPipeline(Session& session)
{
    try {
        requestVideoThreadStop(session);
    } catch (const std::exception& e) {
        logger->warn("[closeDevice] Could not wake the video thread of {}: {}", session.deviceId, e.what());
    }
    if (session.camera.deviceHandle() != nullptr) {
        stopLibraryStream(session);
    }
    if (session.videoProcessThread.joinable()) {
        session.videoProcessThread.join();
    }
}

void DeviceHelperServiceImpl::stopStillThread(Session& session)
{
    {
        std::lock_guard<std::mutex> lock(session.stillMutex);
        session.stillThreadStop.exchange(true);
    }
    session.stillCv.notify_all();
    if (session.stillNotifyThread.joinable()) {
        session.stillNotifyThread.join();
    }
}

void DeviceHelperServiceImpl::shutdownSession(Session& session)
{
    // Runs once no operation holds a reference to the session, so no stream
    // start or stop (which hold one) can run on it: streamMutex is not needed.
    if (session.isStreaming.load() && session.camera.deviceHandle() != nullptr) {
        stopVideoPipeline(session);
    }
    session.hardDetectStop.exchange(true);
    if (session.hardDetectThread.joinable()) {
        session.hardDetectThread.join();
    }
    stopStillThread(session);
    session.tjHandle.reset();
    session.channel.close(ov::binder::FrameChannelWriter::CloseOrder::kSegmentFirst);
    retireUvcContext(closeCameraHandle(session));
}

std::unique_ptr<UvcLibraryContext> DeviceHelperServiceImpl::closeCameraHandle(Session& session)
{
    // The streaming layer refers to the handle: it goes first.
    session.stream.reset();
    return session.camera.close();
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

void DeviceHelperServiceImpl::abandonRetiredUvcContexts()
{
    retired.abandonRetiredUvcContexts();
}

}  // namespace device_helper
