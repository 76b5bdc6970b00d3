// The stand-in front (stand_in_front.h): definitions of the front's listener
// and service classes for the glue's tests. The test program links this file
// instead of the front, so the device service, the code identity and the
// device-user registry the real ones would use are never touched; the two
// classes below only give the references in the front's constructors
// something to name.

#include "stand_in_front.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/process/device_daemon/front/bus_callback_adapter.h"
#include "app/process/device_daemon/front/camera_authority.h"
#include "app/process/device_daemon/front/client_proxy.h"
#include "app/process/device_daemon/front/device_helper_bus_listener.h"
#include "app/process/device_daemon/front/device_helper_bus_service.h"
#include "platform/worker_pool.h"

namespace device_helper {
class DeviceHelperServiceImpl { };
}  // namespace device_helper

namespace device_daemon {
class DeviceUsers { };
class CallbackReceiver { };
}  // namespace device_daemon

namespace {

using device_daemon::BusPeer;
using device_daemon::ClientProxy;
using device_daemon::DeviceHelperBusService;
using Clock = std::chrono::steady_clock;

// One stream of frame notices, on its own thread.
class FrameStream {
public:
    FrameStream(std::shared_ptr<ClientProxy> proxy, std::string deviceId, int width, int height, int fps,
                std::string format)
    {
        std::size_t bytes = 0;
        if (format.rfind("bytes:", 0) == 0) {
            bytes = std::stoul(format.substr(6));
        }
        thread_ = std::thread([this, proxy = std::move(proxy), deviceId = std::move(deviceId), width, height,
                               interval = std::chrono::microseconds(1000000 / (fps > 0 ? fps : 60)),
                               format = std::move(format), bytes] {
            std::vector<uint8_t> data(bytes, 0xAB);
            std::unique_lock<std::mutex> lock(mutex_);
            for (int64_t sequence = 0; !stop_; ++sequence) {
                lock.unlock();
                // The sequence travels as the timestamp, so a client can see order and
                // gaps.
                proxy->onFrameReceived(deviceId, data, width, height, format, sequence);
                lock.lock();
                wake_.wait_for(lock, interval, [this] { return stop_; });
            }
        });
    }
    ~FrameStream()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;  // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

struct ServiceState {
    BusPeer peer;
    std::shared_ptr<ClientProxy> proxy;
    ov::platform::WorkerPool* openPool = nullptr;
    std::mutex streamsMutex;  // guards streams
    std::map<std::string, std::unique_ptr<FrameStream>> streams;
};

struct Records {
    mutable std::mutex mutex;  // guards every field
    mutable std::condition_variable changed;
    std::vector<ovtest::StandInFront::Call> calls;
    std::vector<BusPeer> admissions;
    std::vector<ovtest::StandInFront::Invalidation> invalidations;
    std::map<std::string, std::string> rejections;
    std::map<uid_t, std::string> uidRejections;
    bool throwing = false;
    std::chrono::milliseconds admissionDelay{0};
    std::string admissionThrows;
    std::map<const DeviceHelperBusService*, std::shared_ptr<ServiceState>> services;
};

Records& records()
{
    static Records instance;
    return instance;
}

device_helper::DeviceHelperServiceImpl& standInImpl()
{
    static device_helper::DeviceHelperServiceImpl impl;
    return impl;
}

std::shared_ptr<ServiceState> stateOf(const DeviceHelperBusService* service)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.services.find(service);
    return it == r.services.end() ? nullptr : it->second;
}

// Records the call; returns whether calls throw now.
bool record(const std::string& peer, const char* method, const std::string& argument)
{
    Records& r = records();
    bool throwing;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.calls.push_back({peer, method, argument, Clock::now()});
        throwing = r.throwing;
    }
    r.changed.notify_all();
    return throwing;
}

// Records the call and carries out the argument's command; returns the
// string result.
std::string perform(const DeviceHelperBusService& service, const char* method, const std::string& argument = {})
{
    if (record(service.peer().uniqueName, method, argument)) {
        throw std::runtime_error("stand-in failure");
    }
    if (argument.rfind("sleep:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument.substr(6))));
    } else if (argument == "throw") {
        throw std::runtime_error("stand-in failure");
    } else if (argument == "bad-utf8") {
        return "\xC3\x28";
    }
    return argument;
}

}  // namespace

namespace device_daemon {

// --- the front's callback adapter: a service field names it, the stand-in
// never makes one.

BusCallbackAdapter::~BusCallbackAdapter() = default;
void BusCallbackAdapter::onDeviceHotplug(int, int, const std::string&, const std::string&, const std::string&,
                                         const std::string&, bool)
{
}
void BusCallbackAdapter::onFrameReceived(const std::string&, int, int, const std::string&, const std::vector<uint8_t>&,
                                         int64_t)
{
}
void BusCallbackAdapter::onStillImageReceived(const std::string&, int, const std::string&) { }
void BusCallbackAdapter::onHardButtonPressed(const std::string&) { }

// --- listener

DeviceHelperBusListener::DeviceHelperBusListener(device_helper::DeviceHelperServiceImpl& impl,
                                                 const ov::platform::CodeIdentity& identity,
                                                 ov::platform::WorkerPool& framePool,
                                                 ov::platform::WorkerPool& openPool, CameraAuthority& cameraAuthority)
    : _impl(impl), _identity(identity), _framePool(framePool), _openPool(openPool), _cameraAuthority(cameraAuthority),
      _users(std::make_unique<DeviceUsers>()), _receiver(std::make_unique<CallbackReceiver>())
{
}

DeviceHelperBusListener::~DeviceHelperBusListener() = default;

DeviceHelperBusListener::Admission DeviceHelperBusListener::shouldAcceptNewConnection(
    const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback)
{
    Records& r = records();
    std::chrono::milliseconds delay;
    std::string throws;
    std::optional<std::string> rejection;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.admissions.push_back(peer);
        delay = r.admissionDelay;
        throws = r.admissionThrows;
        if (const auto it = r.rejections.find(peer.uniqueName); it != r.rejections.end()) {
            rejection = it->second;
        } else if (const auto uid = r.uidRejections.find(peer.uid); uid != r.uidRejections.end()) {
            rejection = uid->second;
        }
    }
    r.changed.notify_all();
    std::this_thread::sleep_for(delay);
    if (throws == "system") {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for the connection");
    }
    if (!throws.empty()) {
        throw std::runtime_error("the admission broke");
    }
    if (rejection) {
        return {nullptr, *rejection};
    }
    return {DeviceHelperBusService::create(&_impl, peer, std::move(clientCallback), _framePool, _openPool, *_users,
                                           _cameraAuthority, *_receiver),
            {}};
}

void DeviceHelperBusListener::connectionInvalidated(DeviceHelperBusService& service)
{
    service.cleanupOwnedSessions();
    Records& r = records();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.invalidations.push_back({service.peer().uniqueName, Clock::now()});
    }
    r.changed.notify_all();
}

bool DeviceHelperBusListener::IsKnownClientIdentifier(const std::optional<std::string>& identifier,
                                                      bool allowDevelopment)
{
    return identifier.has_value();
}

// --- service

std::shared_ptr<DeviceHelperBusService> DeviceHelperBusService::create(
    device_helper::DeviceHelperServiceImpl* impl, const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback,
    ov::platform::WorkerPool& framePool, ov::platform::WorkerPool& openPool, DeviceUsers& users,
    CameraAuthority& cameraAuthority, CallbackReceiver& receiver)
{
    std::shared_ptr<DeviceHelperBusService> service(
        new DeviceHelperBusService(impl, peer, clientCallback, framePool, openPool, users, cameraAuthority, receiver));
    auto state = std::make_shared<ServiceState>();
    state->peer = peer;
    state->proxy = std::move(clientCallback);
    state->openPool = &openPool;
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.services.emplace(service.get(), std::move(state));
    return service;
}

// The front's fields are set as the front would, so that they are valid;
// the stand-in keeps its own state beside them (ServiceState).
DeviceHelperBusService::DeviceHelperBusService(device_helper::DeviceHelperServiceImpl* impl, const BusPeer& peer,
                                               std::shared_ptr<ClientProxy>, ov::platform::WorkerPool&,
                                               ov::platform::WorkerPool& openPool, DeviceUsers& users,
                                               CameraAuthority& cameraAuthority, CallbackReceiver& receiver)
    : _impl(impl), _ownerId(peer.uniqueName), _peer(peer), _openPool(openPool), _users(users),
      _cameraAuthority(cameraAuthority), _receiver(receiver)
{
}

DeviceHelperBusService::~DeviceHelperBusService()
{
    std::shared_ptr<ServiceState> state;
    Records& r = records();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.services.find(this);
        if (it != r.services.end()) {
            state = std::move(it->second);
            r.services.erase(it);
        }
    }
    r.changed.notify_all();
    if (state) {
        std::lock_guard<std::mutex> lock(state->streamsMutex);
        state->streams.clear();
    }
}

std::string DeviceHelperBusService::getVersion()
{
    perform(*this, "getVersion");
    return "stand-in";
}

std::string DeviceHelperBusService::enumerateDevices()
{
    return perform(*this, "enumerateDevices");
}

std::string DeviceHelperBusService::acquireDeviceLease(const std::string& deviceKey, const std::string& transport)
{
    return perform(*this, "acquireDeviceLease", deviceKey);
}

bool DeviceHelperBusService::confirmDeviceLease(const std::string& token)
{
    perform(*this, "confirmDeviceLease", token);
    return true;
}

bool DeviceHelperBusService::releaseDeviceLease(const std::string& token)
{
    perform(*this, "releaseDeviceLease", token);
    return true;
}

std::string DeviceHelperBusService::queryDeviceLease()
{
    perform(*this, "queryDeviceLease");
    return "{\"stand-in\":true}";
}

void DeviceHelperBusService::openDevice(int vid, int pid, const std::string& serial, OpenReply reply)
{
    if (record(_peer.uniqueName, "openDevice", serial) || serial == "throw") {
        throw std::runtime_error("stand-in failure");
    }
    if (serial == "drop") {
        return;
    }
    std::shared_ptr<ServiceState> state = stateOf(this);
    int delayMs = serial.rfind("sleep:", 0) == 0 ? std::stoi(serial.substr(6)) : 0;
    // The completion holds the service, as the real open does.
    state->openPool->post([self = shared_from_this(), reply = std::move(reply), serial, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        reply("opened:" + serial);
    });
}

std::string DeviceHelperBusService::getSupportedResolutions(const std::string& deviceId)
{
    return perform(*this, "getSupportedResolutions", deviceId);
}

void DeviceHelperBusService::closeDevice(const std::string& deviceId)
{
    perform(*this, "closeDevice", deviceId);
}

DeviceHelperBusService::StreamReply DeviceHelperBusService::startStreaming(const std::string& deviceId, int width,
                                                                           int height, int fps, int format)
{
    perform(*this, "startStreaming", deviceId);
    std::shared_ptr<ServiceState> state = stateOf(this);
    std::lock_guard<std::mutex> lock(state->streamsMutex);
    state->streams[deviceId] = std::make_unique<FrameStream>(state->proxy, deviceId, width, height, fps,
                                                             format > 0 ? "bytes:" + std::to_string(format) : "bgr24");
    return {true, "shm:" + deviceId, "notEmpty", "empty"};
}

DeviceHelperBusService::StreamReply DeviceHelperBusService::startStreamingWithOptions(const std::string& deviceId,
                                                                                      int width, int height, int fps,
                                                                                      int format, bool decodeFrame,
                                                                                      bool deliverNativeMjpeg,
                                                                                      bool captureRawOnly)
{
    const std::string result = perform(*this, "startStreamingWithOptions", deviceId);
    return {true, result, result, result};
}

void DeviceHelperBusService::stopStreaming(const std::string& deviceId)
{
    perform(*this, "stopStreaming", deviceId);
    std::shared_ptr<ServiceState> state = stateOf(this);
    std::unique_ptr<FrameStream> stream;
    {
        std::lock_guard<std::mutex> lock(state->streamsMutex);
        const auto it = state->streams.find(deviceId);
        if (it != state->streams.end()) {
            stream = std::move(it->second);
            state->streams.erase(it);
        }
    }
}

void DeviceHelperBusService::resetAllSessions()
{
    perform(*this, "resetAllSessions");
}

bool DeviceHelperBusService::setDeviceControl(const std::string& deviceId, int unit, int ctrl,
                                              const std::vector<uint8_t>& data)
{
    perform(*this, "setDeviceControl", deviceId);
    return data.size() == 3;
}

DeviceHelperBusService::ControlReply DeviceHelperBusService::getDeviceControl(const std::string& deviceId, int unit,
                                                                              int ctrl, int len, int reqCode)
{
    perform(*this, "getDeviceControl", deviceId);
    return {true, std::vector<uint8_t>(static_cast<std::size_t>(len), 0x5A)};
}

bool DeviceHelperBusService::startHotplugMonitor()
{
    perform(*this, "startHotplugMonitor");
    stateOf(this)->proxy->onDeviceHotplug(0x04FC, 1, "hotplug-serial", "", "maker", "camera", true);
    return true;
}

void DeviceHelperBusService::stopHotplugMonitor()
{
    perform(*this, "stopHotplugMonitor");
}

bool DeviceHelperBusService::setHardDetect(const std::string& deviceId, bool enable)
{
    const std::string result = perform(*this, "setHardDetect", deviceId);
    stateOf(this)->proxy->onHardButtonPressed(result);
    return enable;
}

void DeviceHelperBusService::requestRawCapture(const std::string& deviceId)
{
    perform(*this, "requestRawCapture", deviceId);
    stateOf(this)->proxy->onStillImageSaved(deviceId, 0, "/still/" + deviceId);
}

void DeviceHelperBusService::setStillImageInStream(const std::string& deviceId, int streamW, int streamH,
                                                   const std::string& savePath, bool pairImage)
{
    perform(*this, "setStillImageInStream", deviceId);
}

std::string DeviceHelperBusService::getDeviceControls(const std::string& deviceId)
{
    return perform(*this, "getDeviceControls", deviceId);
}

void DeviceHelperBusService::cleanupOwnedSessions()
{
    record(_peer.uniqueName, "cleanupOwnedSessions", {});
    std::shared_ptr<ServiceState> state = stateOf(this);
    if (state) {
        std::lock_guard<std::mutex> lock(state->streamsMutex);
        state->streams.clear();
    }
}

void DeviceHelperBusService::cleanupAllSessions()
{
    cleanupOwnedSessions();
}

}  // namespace device_daemon

namespace ovtest {

StandInFront& StandInFront::instance()
{
    static StandInFront front;
    return front;
}

std::unique_ptr<device_daemon::DeviceHelperBusListener> StandInFront::makeListener(
    const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool, ov::platform::WorkerPool& openPool)
{
    // The stand-in's services never ask it.
    class UnusedAuthority : public device_daemon::CameraAuthority {
    public:
        Decision mayUseCamera(const BusPeer&) override { return {}; }
    };
    static UnusedAuthority unusedAuthority;
    return std::make_unique<device_daemon::DeviceHelperBusListener>(standInImpl(), identity, framePool, openPool,
                                                                    unusedAuthority);
}

DaemonFrontFactory StandInFront::daemonFrontFactory()
{
    class Front : public DaemonFront {
    public:
        Front(const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool,
              ov::platform::WorkerPool& openPool)
            : listener_(makeListener(identity, framePool, openPool))
        {
        }
        device_daemon::DeviceHelperBusListener& listener() override { return *listener_; }

    private:
        std::unique_ptr<device_daemon::DeviceHelperBusListener> listener_;
    };
    return [](ov::platform::EventLoop&, const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool,
              ov::platform::WorkerPool& openPool) { return std::make_unique<Front>(identity, framePool, openPool); };
}

void StandInFront::reset()
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.clear();
    r.admissions.clear();
    r.invalidations.clear();
    r.rejections.clear();
    r.uidRejections.clear();
    r.throwing = false;
    r.admissionDelay = std::chrono::milliseconds(0);
    r.admissionThrows.clear();
}

void StandInFront::reject(const std::string& uniqueName, const std::string& reason)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.rejections[uniqueName] = reason;
}

void StandInFront::rejectUid(uid_t uid, const std::string& reason)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.uidRejections[uid] = reason;
}

void StandInFront::setThrowing(bool throwing)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.throwing = throwing;
}

void StandInFront::setAdmissionDelay(std::chrono::milliseconds delay)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.admissionDelay = delay;
}

void StandInFront::setAdmissionThrows(const std::string& what)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.admissionThrows = what;
}

std::vector<StandInFront::Call> StandInFront::calls() const
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls;
}

std::vector<StandInFront::Call> StandInFront::callsOf(const std::string& peer) const
{
    std::vector<Call> result;
    for (Call& call : calls()) {
        if (call.peer == peer) {
            result.push_back(std::move(call));
        }
    }
    return result;
}

std::vector<BusPeer> StandInFront::admissions() const
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.admissions;
}

std::vector<StandInFront::Invalidation> StandInFront::invalidations() const
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.invalidations;
}

std::size_t StandInFront::liveServices() const
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.services.size();
}

bool StandInFront::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ovtest
