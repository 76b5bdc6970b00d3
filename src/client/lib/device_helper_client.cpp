#include "orvel/device_helper_client.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "client_impl.h"
#include "device_json.h"
#include "frame_stream_impl.h"
#include "framework/bus_interface/bus_names.h"

namespace orvel {
namespace {

namespace m = ov::bus::methods;

constexpr const char* kStartHint = "start it with scripts/run-daemon or systemctl start com.orvel.device-helper";

std::string str(std::string_view v)
{
    return std::string(v);
}

bool oneOf(const std::string& name, std::initializer_list<const char*> names)
{
    for (const char* n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

DeviceHelperError fromBusError(const sdbus::Error& e)
{
    const std::string& name = e.getName();
    const std::string& message = e.getMessage();
    if (name == ov::bus::kNotAuthorizedError) {
        return DeviceHelperError(ErrorCode::kNotAdmitted,
                                 "the daemon refused this program: " + message +
                                     " (an application must carry its identity note and be installed owned by "
                                     "root, e.g. with cmake --install)",
                                 message);
    }
    if (oneOf(name, {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner"}) ||
        name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) {
        return DeviceHelperError(ErrorCode::kDaemonNotRunning, std::string("the daemon is not running: ") + kStartHint,
                                 message);
    }
    if (oneOf(name, {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
                     "org.freedesktop.DBus.Error.TimedOut"})) {
        return DeviceHelperError(ErrorCode::kTimeout,
                                 "the daemon did not answer in time (" + message +
                                     "): it may be busy opening a camera; try again, or look at its log",
                                 message);
    }
    if (name == "org.freedesktop.DBus.Error.AccessDenied") {
        return DeviceHelperError(
            ErrorCode::kNotAdmitted,
            "the system bus refused the call: " + message + " (is the daemon's bus policy installed?)", message);
    }
    if (oneOf(name, {"org.freedesktop.DBus.Error.Disconnected", "org.freedesktop.DBus.Error.NoServer"})) {
        return DeviceHelperError(ErrorCode::kBusUnavailable, "lost the system bus: " + message, message);
    }
    return DeviceHelperError(ErrorCode::kProtocol, "bus error " + name + ": " + message, message);
}

// Why polkit would not let this connection use a camera, or nothing when it
// would: the daemon's question about this connection (its bus name as the
// subject), asked by the connection itself and without an authentication
// dialog.
std::optional<DeviceHelperError> cameraUseRefusal(sdbus::IConnection& connection, const std::string& uniqueName)
{
    namespace pk = ov::bus::polkit;
    const std::string action = str(ov::bus::kUseCameraAction);
    using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
    sdbus::Struct<bool, bool, std::map<std::string, std::string>> result;
    try {
        const auto polkit = sdbus::createProxy(connection, str(pk::kBusName), str(pk::kObjectPath));
        polkit->callMethod("CheckAuthorization")
            .onInterface(str(pk::kInterface))
            .withTimeout(std::chrono::seconds(10))
            .withArguments(Subject("system-bus-name", {{"name", sdbus::Variant(uniqueName)}}), action,
                           std::map<std::string, std::string>{}, std::uint32_t{0}, std::string())
            .storeResultsTo(result);
    } catch (const sdbus::Error& e) {
        const std::string cause = e.getName() + ": " + e.getMessage();
        return DeviceHelperError(ErrorCode::kNotAuthorized,
                                 "not authorized to use the camera: polkit cannot be reached (" + cause +
                                     "), and the daemon opens no camera without it",
                                 cause);
    }
    if (result.get<0>()) {
        return std::nullopt;
    }
    if (result.get<1>()) {
        return DeviceHelperError(ErrorCode::kNotAuthorized,
                                 "not authorized to use the camera: " + action +
                                     " needs an administrator's authentication for this session, and none succeeded "
                                     "(a camera is for the user of the active local session)",
                                 "authentication required");
    }
    return DeviceHelperError(ErrorCode::kNotAuthorized,
                             "not authorized to use the camera: polkit does not allow " + action +
                                 " to this user here (a camera is for the user of the active local session)",
                             "denied by polkit");
}

void requireDeviceId(const std::string& deviceId)
{
    if (deviceId.empty()) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "no device id given");
    }
}

}  // namespace

// ---- errors and values

const char* errorCodeName(ErrorCode code)
{
    switch (code) {
    case ErrorCode::kBusUnavailable:
        return "bus unavailable";
    case ErrorCode::kDaemonNotRunning:
        return "daemon not running";
    case ErrorCode::kNotAdmitted:
        return "not admitted";
    case ErrorCode::kNotAuthorized:
        return "not authorized";
    case ErrorCode::kLeaseBusy:
        return "lease busy";
    case ErrorCode::kCameraGone:
        return "camera gone";
    case ErrorCode::kNoSuchCamera:
        return "no such camera";
    case ErrorCode::kRequestFailed:
        return "request failed";
    case ErrorCode::kInvalidArgument:
        return "invalid argument";
    case ErrorCode::kProtocol:
        return "protocol error";
    case ErrorCode::kTimeout:
        return "timeout";
    }
    return "error";
}

DeviceHelperError::DeviceHelperError(ErrorCode code, const std::string& message, std::string reason,
                                     std::string holderDeviceKey)
    : std::runtime_error(message), code_(code), reason_(std::move(reason)), holderDeviceKey_(std::move(holderDeviceKey))
{
}

std::string makeDeviceId(int vid, int pid, const std::string& serial)
{
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(vid) & 0xFFFF,
                  static_cast<unsigned>(pid) & 0xFFFF);
    return serial.empty() ? std::string(ids) : std::string(ids) + ":" + serial;
}

std::string DeviceInfo::deviceId() const
{
    return makeDeviceId(vid, pid, serial);
}

std::string DeviceInfo::leaseKey() const
{
    return std::to_string(vid) + ":" + std::to_string(pid) + ":" + serial;
}

// ---- the shared state

DeviceHelperClient::Impl::Impl()
{
    try {
        connection = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        throw DeviceHelperError(ErrorCode::kBusUnavailable,
                                "the system bus cannot be reached (" + e.getMessage() +
                                    "): is dbus running, and does DBUS_SYSTEM_BUS_ADDRESS (when set) name it?",
                                e.getMessage());
    }
    proxy = sdbus::createProxy(*connection, str(ov::bus::kBusName), str(ov::bus::kObjectPath));
    subscribe();
    daemonOwnerMatch_ = connection->addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
            str(ov::bus::kBusName) + "'",
        [this](sdbus::Message& message) {
            std::string name, oldOwner, newOwner;
            message >> name >> oldOwner >> newOwner;
            if (newOwner.empty()) {
                onDaemonGone();
            }
        });
    connection->enterEventLoopAsync();
}

DeviceHelperClient::Impl::~Impl()
{
    connection->leaveEventLoop();
    daemonOwnerMatch_.reset();
    proxy.reset();
}

sdbus::MethodCall DeviceHelperClient::Impl::newCall(std::string_view method)
{
    return proxy->createMethodCall(str(ov::bus::kServiceInterface), str(method));
}

sdbus::MethodReply DeviceHelperClient::Impl::send(sdbus::MethodCall& message, std::chrono::microseconds timeout)
{
    try {
        return proxy->callMethod(message, static_cast<uint64_t>(timeout.count()));
    } catch (const sdbus::Error& e) {
        throw fromBusError(e);
    }
}

void DeviceHelperClient::Impl::sendNoReply(sdbus::MethodCall& message)
{
    try {
        message.dontExpectReply();
        proxy->callMethod(message);
    } catch (const sdbus::Error& e) {
        throw fromBusError(e);
    }
}

void DeviceHelperClient::Impl::setListener(DeviceHelperListener* listener)
{
    std::unique_lock<std::mutex> lock(listenerMutex_);
    listener_ = listener;
    // A callback that replaces the listener cannot wait for itself.
    const bool onBusThread = busThreadKnown_.load() && std::this_thread::get_id() == busThread_;
    if (!onBusThread) {
        listenerIdle_.wait(lock, [this] { return listenerCalls_ == 0; });
    }
}

template <typename Deliver>
void DeviceHelperClient::Impl::dispatch(Deliver&& deliver)
{
    DeviceHelperListener* listener;
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listener = listener_;
        if (listener == nullptr) {
            return;
        }
        ++listenerCalls_;
    }
    try {
        deliver(*listener);
    } catch (...) {
        // A listener's exception must not end the bus thread.
    }
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        --listenerCalls_;
    }
    listenerIdle_.notify_all();
}

std::shared_ptr<StreamWatch> DeviceHelperClient::Impl::watch(const std::string& deviceId)
{
    auto w = std::make_shared<StreamWatch>();
    std::lock_guard<std::mutex> lock(watchesMutex_);
    watches_.emplace(deviceId, w);
    return w;
}

void DeviceHelperClient::Impl::unwatch(const std::string& deviceId, const std::shared_ptr<StreamWatch>& watch)
{
    std::lock_guard<std::mutex> lock(watchesMutex_);
    auto [first, last] = watches_.equal_range(deviceId);
    for (auto it = first; it != last; ++it) {
        if (it->second == watch) {
            watches_.erase(it);
            return;
        }
    }
}

void DeviceHelperClient::Impl::onFrameNotice(const FrameNotice& notice)
{
    {
        std::lock_guard<std::mutex> lock(watchesMutex_);
        auto [first, last] = watches_.equal_range(notice.deviceId);
        for (auto it = first; it != last; ++it) {
            StreamWatch& w = *it->second;
            w.width.store(notice.width);
            w.height.store(notice.height);
            w.timestampMs.store(notice.timestampMs);
            w.notices.fetch_add(1);
        }
    }
    // Keep the daemon's window of unacknowledged notices open: acknowledge
    // well before it fills, whether or not anyone reads the notices.
    ++framesReceived_;
    if (framesReceived_ - framesAcknowledged_ >= kAckEvery) {
        framesAcknowledged_ = framesReceived_;
        try {
            callNoReply(m::kAckFrameNotices, static_cast<uint64_t>(framesReceived_));
        } catch (const DeviceHelperError&) {
            // The connection is going; nothing to keep open.
        }
    }
}

void DeviceHelperClient::Impl::onHotplug(const HotplugEvent& event)
{
    if (event.added) {
        return;
    }
    std::lock_guard<std::mutex> lock(watchesMutex_);
    auto [first, last] = watches_.equal_range(makeDeviceId(event.vid, event.pid, event.serial));
    for (auto it = first; it != last; ++it) {
        it->second->gone.store(true);
    }
}

void DeviceHelperClient::Impl::onDaemonGone()
{
    std::lock_guard<std::mutex> lock(watchesMutex_);
    for (auto& [id, w] : watches_) {
        w->gone.store(true);
    }
}

void DeviceHelperClient::Impl::subscribe()
{
    namespace s = ov::bus::signals;
    const std::string interface = str(ov::bus::kClientInterface);
    auto noteThread = [this] {
        if (!busThreadKnown_.load()) {
            busThread_ = std::this_thread::get_id();
            busThreadKnown_.store(true);
        }
    };
    proxy->registerSignalHandler(interface, str(s::kFrameReceived), [this, noteThread](sdbus::Signal& signal) {
        noteThread();
        FrameNotice notice;
        signal >> notice.deviceId >> notice.data >> notice.width >> notice.height >> notice.format >>
            notice.timestampMs;
        onFrameNotice(notice);
        dispatch([&](DeviceHelperListener& l) { l.onFrameReceived(notice); });
    });
    proxy->registerSignalHandler(interface, str(s::kDeviceHotplug), [this, noteThread](sdbus::Signal& signal) {
        noteThread();
        HotplugEvent event;
        signal >> event.vid >> event.pid >> event.serial >> event.xuSerial >> event.manufacturer >> event.product >>
            event.added;
        onHotplug(event);
        dispatch([&](DeviceHelperListener& l) { l.onDeviceHotplug(event); });
    });
    proxy->registerSignalHandler(interface, str(s::kStillImageSaved), [this, noteThread](sdbus::Signal& signal) {
        noteThread();
        std::string deviceId, path;
        int32_t pairIndex = 0;
        signal >> deviceId >> pairIndex >> path;
        dispatch([&](DeviceHelperListener& l) { l.onStillImageSaved(deviceId, pairIndex, path); });
    });
    proxy->registerSignalHandler(interface, str(s::kHardButtonPressed), [this, noteThread](sdbus::Signal& signal) {
        noteThread();
        std::string deviceId;
        signal >> deviceId;
        dispatch([&](DeviceHelperListener& l) { l.onHardButtonPressed(deviceId); });
    });
    proxy->finishRegistration();
}

// ---- the client's calls

DeviceHelperClient::DeviceHelperClient() : impl_(std::make_shared<Impl>()) { }

DeviceHelperClient::~DeviceHelperClient() = default;

std::string DeviceHelperClient::uniqueName() const
{
    return impl_->connection->getUniqueName();
}

void DeviceHelperClient::setListener(DeviceHelperListener* listener)
{
    impl_->setListener(listener);
}

std::string DeviceHelperClient::version()
{
    std::string v;
    impl_->call(m::kGetVersion) >> v;
    return v;
}

std::string DeviceHelperClient::enumerateDevicesJson()
{
    std::string json;
    impl_->call(m::kEnumerateDevices) >> json;
    return json;
}

std::vector<DeviceInfo> DeviceHelperClient::enumerateDevices()
{
    return parseDeviceList(enumerateDevicesJson());
}

std::string DeviceHelperClient::acquireLease(const std::string& deviceKey, const std::string& transport)
{
    std::string token;
    impl_->call(m::kAcquireDeviceLease, deviceKey, transport) >> token;
    if (token.empty()) {
        const LeaseInfo holder = queryLease();
        throw DeviceHelperError(ErrorCode::kLeaseBusy,
                                "lease busy: the device lease is held for device key " +
                                    (holder.held() ? holder.deviceKey : std::string("(unknown)")) +
                                    " by another client; close that client or wait until it releases the camera",
                                {}, holder.deviceKey);
    }
    return token;
}

bool DeviceHelperClient::confirmLease(const std::string& token)
{
    bool ok = false;
    impl_->call(m::kConfirmDeviceLease, token) >> ok;
    return ok;
}

bool DeviceHelperClient::releaseLease(const std::string& token)
{
    bool ok = false;
    impl_->call(m::kReleaseDeviceLease, token) >> ok;
    return ok;
}

std::string DeviceHelperClient::queryLeaseJson()
{
    std::string json;
    impl_->call(m::kQueryDeviceLease) >> json;
    return json;
}

LeaseInfo DeviceHelperClient::queryLease()
{
    return parseLease(queryLeaseJson());
}

std::string DeviceHelperClient::openDevice(int vid, int pid, const std::string& serial)
{
    const std::string wanted = makeDeviceId(vid, pid, serial);
    // The daemon answers every refusal with an empty id, and a lease its
    // previous holder is just letting go of (a client that has ended) looks
    // free a moment later: ask again once before telling the causes apart.
    for (int attempt = 1;; ++attempt) {
        std::string deviceId;
        impl_->call(m::kOpenDevice, Impl::kOpenTimeout, static_cast<int32_t>(vid), static_cast<int32_t>(pid),
                    serial) >>
            deviceId;
        if (!deviceId.empty()) {
            return deviceId;
        }
        // The daemon asks polkit before it looks at the lease.
        if (std::optional<DeviceHelperError> refusal = cameraUseRefusal(*impl_->connection, uniqueName())) {
            throw *refusal;
        }
        const LeaseInfo lease = queryLease();
        if (lease.held()) {
            throw DeviceHelperError(ErrorCode::kLeaseBusy,
                                    "lease busy: the camera lease is held for device key " + lease.deviceKey + " (" +
                                        lease.state +
                                        ") by another client; close that client or wait for it to release the camera",
                                    {}, lease.deviceKey);
        }
        if (attempt == 2) {
            break;
        }
    }
    bool attached = false;
    for (const DeviceInfo& d : enumerateDevices()) {
        if ((vid == 0 || d.vid == vid) && (pid == 0 || d.pid == pid) && (serial.empty() || d.serial == serial)) {
            attached = true;
        }
    }
    if (!attached) {
        throw DeviceHelperError(ErrorCode::kNoSuchCamera,
                                "no attached camera matches " + wanted + ": list the cameras with orvel-devicectl list");
    }
    throw DeviceHelperError(ErrorCode::kRequestFailed,
                            "the daemon could not open camera " + wanted + ": see the daemon's log for the cause");
}

void DeviceHelperClient::closeDevice(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    impl_->callNoReply(m::kCloseDevice, deviceId);
    // CloseDevice has no reply; the daemon serves a connection's calls in
    // order, so the answer to the next call means the camera is closed and
    // the lease free (a program that exits next leaves nothing half done).
    impl_->call(m::kQueryDeviceLease);
}

std::string DeviceHelperClient::supportedResolutionsJson(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    std::string json;
    impl_->call(m::kGetSupportedResolutions, deviceId) >> json;
    return json;
}

std::vector<Resolution> DeviceHelperClient::supportedResolutions(const std::string& deviceId)
{
    return parseResolutions(supportedResolutionsJson(deviceId));
}

std::unique_ptr<FrameStream> DeviceHelperClient::startStream(const std::string& deviceId, const StreamOptions& options)
{
    requireDeviceId(deviceId);
    if (options.width <= 0 || options.height <= 0 || options.fps <= 0) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a stream needs a positive width, height and rate");
    }
    bool ok = false;
    std::string shmName, semNotEmptyName, semEmptyName;
    sdbus::MethodReply reply =
        options.nativeMjpeg ? impl_->call(m::kStartStreamingWithOptions, Impl::kOpenTimeout, deviceId, options.width,
                                          options.height, options.fps, options.format, false, true, false)
                            : impl_->call(m::kStartStreaming, Impl::kOpenTimeout, deviceId, options.width,
                                          options.height, options.fps, options.format);
    reply >> ok >> shmName >> semNotEmptyName >> semEmptyName;
    if (!ok) {
        throw DeviceHelperError(ErrorCode::kRequestFailed,
                                "the daemon would not stream " + deviceId + " at " + std::to_string(options.width) +
                                    "x" + std::to_string(options.height) + " " + std::to_string(options.fps) +
                                    " fps: is the camera open, and does it offer that size (see its resolutions)?");
    }
    return std::make_unique<FrameStream>(
        std::make_unique<FrameStream::Impl>(impl_, deviceId, options, shmName, semNotEmptyName, semEmptyName));
}

void DeviceHelperClient::stopStreaming(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    impl_->call(m::kStopStreaming, deviceId);
}

void DeviceHelperClient::resetAllSessions()
{
    impl_->call(m::kResetAllSessions);
}

void DeviceHelperClient::setControl(const std::string& deviceId, int unit, int selector,
                                    const std::vector<std::uint8_t>& data)
{
    requireDeviceId(deviceId);
    if (unit < 0 || unit > 255 || selector < 0 || selector > 255) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a unit and a selector are numbers from 0 to 255");
    }
    if (data.empty() || data.size() > 65535) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a control value holds 1 to 65535 bytes");
    }
    bool ok = false;
    impl_->call(m::kSetDeviceControl, deviceId, unit, selector, data) >> ok;
    if (!ok) {
        throw DeviceHelperError(ErrorCode::kRequestFailed,
                                "the camera refused SET_CUR of unit " + std::to_string(unit) + " selector " +
                                    std::to_string(selector) + " (" + std::to_string(data.size()) +
                                    " bytes): check the unit, the selector and the value's length (GET_LEN)");
    }
}

std::vector<std::uint8_t> DeviceHelperClient::getControl(const std::string& deviceId, int unit, int selector,
                                                         int length, int request)
{
    requireDeviceId(deviceId);
    if (unit < 0 || unit > 255 || selector < 0 || selector > 255) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a unit and a selector are numbers from 0 to 255");
    }
    if (length < 1 || length > 65535) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a control read asks for 1 to 65535 bytes");
    }
    if (request < kGetCur || request > kGetDef) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a GET request code is 0x81 to 0x87");
    }
    bool ok = false;
    std::vector<std::uint8_t> data;
    impl_->call(m::kGetDeviceControl, deviceId, unit, selector, length, request) >> ok >> data;
    if (!ok) {
        throw DeviceHelperError(
            ErrorCode::kRequestFailed, "the camera refused request 0x" +
                                           [&] {
                                               char hex[8];
                                               std::snprintf(hex, sizeof hex, "%02x", request);
                                               return std::string(hex);
                                           }() +
                                           " of unit " + std::to_string(unit) + " selector " +
                                           std::to_string(selector) +
                                           ": check the unit and the selector (is the camera open?)");
    }
    return data;
}

bool DeviceHelperClient::startHotplugMonitor()
{
    bool ok = false;
    impl_->call(m::kStartHotplugMonitor) >> ok;
    return ok;
}

void DeviceHelperClient::stopHotplugMonitor()
{
    impl_->callNoReply(m::kStopHotplugMonitor);
}

void DeviceHelperClient::setHardDetect(const std::string& deviceId, bool enable)
{
    requireDeviceId(deviceId);
    bool ok = false;
    impl_->call(m::kSetHardDetect, deviceId, enable) >> ok;
    if (!ok) {
        throw DeviceHelperError(ErrorCode::kCameraGone, "camera " + deviceId + " is not open");
    }
}

void DeviceHelperClient::setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                                               const std::string& directory, bool pair)
{
    requireDeviceId(deviceId);
    impl_->callNoReply(m::kSetStillImageInStream, deviceId, streamWidth, streamHeight, directory, pair);
}

void DeviceHelperClient::requestRawCapture(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    impl_->callNoReply(m::kRequestRawCapture, deviceId);
}

}  // namespace orvel
