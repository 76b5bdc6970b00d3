#include "device_helper_bus_service.h"

#include <uuid/uuid.h>

#include <exception>
#include <utility>

#include "app/process/device/device_helper_service_for_clients.h"
#include "app/process/device/device_id.h"
#include "bus_callback_adapter.h"
#include "callback_receiver.h"
#include "camera_authority.h"
#include "device_helper_callback_bridge.h"
#include "device_lease_coordinator.h"
#include "device_users.h"
#include "framework/bus_interface/bus_names.h"
#include "framework/version/version.h"
#include "platform/client_identity.h"
#include "platform/log_text.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"
#include "platform/utf8_text.h"
#include "platform/worker_pool.h"

namespace device_daemon {

using ov::platform::utf8OrEmpty;

namespace {

// The transport a lease taken by openDevice names.
constexpr const char* kOpenTransport = "xpc-libuvc";

// A fresh random UUID in upper-case canonical form, the connection's name
// towards the lease; "unknown-owner" should the generator yield nothing.
std::string newOwnerId()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    if (uuid_is_null(uuid))
        return "unknown-owner";
    char text[37];  // 36 characters and the terminator
    uuid_unparse_upper(uuid, text);
    return std::string(text, 36);
}

// The lease's device key: vendor and product id in decimal, and the serial.
// Not the device id, which writes the ids in hexadecimal.
std::string leaseDeviceKey(int vid, int pid, const std::string& serial)
{
    return std::to_string(vid) + ":" + std::to_string(pid) + ":" + serial;
}

// How the front's log lines show a client's string that may stand for a
// missing one: an empty string (the bus's form of a missing one) as (null),
// any other capped as every client text in a log line is.
std::string objectText(const std::string& text)
{
    return text.empty() ? "(null)" : ov::platform::logText(text);
}

// The form in which the front checks, compares and passes on a client's id.
std::string canonical(const std::string& deviceId)
{
    return device_helper::canonicalDeviceId(deviceId);
}

DeviceHelperBusService::StreamReply converted(bool ok, const std::string& shmName, const std::string& semNotEmptyName,
                                              const std::string& semEmptyName)
{
    return {ok, utf8OrEmpty(shmName), utf8OrEmpty(semNotEmptyName), utf8OrEmpty(semEmptyName)};
}

}  // namespace

std::shared_ptr<DeviceHelperBusService> DeviceHelperBusService::create(
    device_helper::IDeviceHelperServiceForClients* impl, const BusPeer& peer,
    std::shared_ptr<ClientProxy> clientCallback, ov::platform::WorkerPool& framePool,
    ov::platform::WorkerPool& openPool, DeviceUsers& users, CameraAuthority& cameraAuthority,
    CallbackReceiver& receiver)
{
    return std::shared_ptr<DeviceHelperBusService>(new DeviceHelperBusService(
        impl, peer, std::move(clientCallback), framePool, openPool, users, cameraAuthority, receiver));
}

DeviceHelperBusService::DeviceHelperBusService(device_helper::IDeviceHelperServiceForClients* impl, const BusPeer& peer,
                                               std::shared_ptr<ClientProxy> clientCallback,
                                               ov::platform::WorkerPool& framePool, ov::platform::WorkerPool& openPool,
                                               DeviceUsers& users, CameraAuthority& cameraAuthority,
                                               CallbackReceiver& receiver)
    : _impl(impl), _ownerId(newOwnerId()), _peer(peer), _openPool(openPool), _users(users),
      _cameraAuthority(cameraAuthority), _receiver(receiver)
{
    auto frameQueue =
        std::make_unique<ov::platform::SerialQueue>(framePool, DeviceHelperCallbackBridge::kFrameQueueName);
    _bridge = std::make_shared<DeviceHelperCallbackBridge>(std::move(clientCallback), std::move(frameQueue));
    // What a device reports reaches this connection only when its user
    // opened the device.
    _adapter = std::make_unique<BusCallbackAdapter>(
        _bridge, [&users, uid = peer.uid](const std::string& deviceId) { return users.openedBy(deviceId, uid); });
}

DeviceHelperBusService::~DeviceHelperBusService()
{
    // Once the release has returned no call into the adapter runs or will
    // start (the device service calls it under its callback lock), so the
    // adapter may go right after.
    if (_impl && _adapter)
        _receiver.release(_adapter.get());
    // Frames still queued find no proxy and are dropped.
    _bridge->setClientProxy(nullptr);
    _adapter.reset();
}

std::string DeviceHelperBusService::getVersion()
{
    ov::platform::systemLog("[XPCService] getVersion: %s, %s", kDeviceHelperVersion, buildDescription().c_str());
    return kDeviceHelperVersion;
}

std::string DeviceHelperBusService::enumerateDevices()
{
    return utf8OrEmpty(_impl->enumerateDevices());
}

std::string DeviceHelperBusService::acquireDeviceLease(const std::string& deviceKey, const std::string& transport)
{
    // The lease is the camera's: whoever may not use one may not hold it
    // either (and keep it from the desktop's user).
    if (refusedUseOfCameras("acquireDeviceLease"))
        return std::string();
    ov::MutexLocker lock(_ownedDeviceIdsMutex);
    std::string token = deviceLeaseCoordinator().acquire(_ownerId, deviceKey, transport);
    if (!token.empty())
        _leaseToken = token;
    return utf8OrEmpty(token);
}

bool DeviceHelperBusService::confirmDeviceLease(const std::string& token)
{
    return deviceLeaseCoordinator().confirm(_ownerId, token);
}

bool DeviceHelperBusService::releaseDeviceLease(const std::string& token)
{
    ov::MutexLocker lock(_ownedDeviceIdsMutex);
    // A connection with devices open keeps its lease until it closes them.
    if (!_ownedDeviceIds.empty())
        return false;
    const bool released = deviceLeaseCoordinator().release(_ownerId, token);
    if (released && _leaseToken == token)
        _leaseToken.clear();
    return released;
}

std::string DeviceHelperBusService::queryDeviceLease()
{
    return utf8OrEmpty(deviceLeaseCoordinator().query());
}

void DeviceHelperBusService::openDevice(int vid, int pid, const std::string& serial, OpenReply reply)
{
    // Refused by the lease, such a serial would be reported as a busy one.
    if (leaseDeviceKey(vid, pid, serial).size() > DeviceLeaseCoordinator::kMaxTextBytes) {
        ov::platform::systemLog("[XPCService] openDevice rejected: serial of %zu bytes is too long", serial.size());
        reply(std::string());
        return;
    }
    if (refusedUseOfCameras("openDevice")) {
        reply(std::string());
        return;
    }
    std::string token;
    {
        ov::MutexLocker lock(_ownedDeviceIdsMutex);
        token = deviceLeaseCoordinator().acquire(_ownerId, leaseDeviceKey(vid, pid, serial), kOpenTransport);
        if (!token.empty())
            _leaseToken = token;
    }
    if (token.empty()) {
        ov::platform::systemLog("[XPCService] openDevice rejected: device lease is busy");
        reply(std::string());
        return;
    }
    ov::platform::systemLog("[XPCService] openDevice called: vid=0x%04x pid=0x%04x serial='%s'",
                            static_cast<unsigned>(vid), static_cast<unsigned>(pid),
                            ov::platform::logText(serial).c_str());

    // The open may take seconds; the connection's further calls go on
    // meanwhile. The task keeps this object alive until it has replied.
    bool posted = false;
    try {
        posted = _openPool.post([self = shared_from_this(), vid, pid, serial, token, reply] {
            self->finishOpen(vid, pid, serial, token, reply);
        });
    } catch (const std::exception&) {
        posted = false;
    }
    if (!posted) {
        // The daemon is stopping: give the lease back and answer as a failed open.
        ov::MutexLocker lock(_ownedDeviceIdsMutex);
        deviceLeaseCoordinator().release(_ownerId, token);
        if (_leaseToken == token)
            _leaseToken.clear();
        reply(std::string());
    }
}

void DeviceHelperBusService::finishOpen(int vid, int pid, const std::string& serial, const std::string& token,
                                        const OpenReply& reply)
{
    // Recorded before the device service opens it, so that no other user's
    // call reaches the device between its open and the lease's confirmation.
    const std::string expectedId = device_helper::makeDeviceId(vid, pid, serial);
    _users.add(expectedId, _peer.uid, _ownerId);

    std::string deviceId = _impl->openDevice(vid, pid, serial);
    ov::platform::systemLog("[XPCService] openDevice result: devId='%s'", ov::platform::logText(deviceId).c_str());

    if (!deviceId.empty()) {
        ov::MutexLocker lock(_ownedDeviceIdsMutex);
        if (deviceLeaseCoordinator().confirm(_ownerId, token)) {
            _ownedDeviceIds.insert(deviceId);
            if (deviceId != expectedId) {
                _users.add(deviceId, _peer.uid, _ownerId);
                _users.remove(expectedId, _ownerId);
            }
        } else {
            // The lease ended (the connection was cleaned up) or went to
            // another holder while the device opened.
            lock.unlock();
            _impl->closeDevice(deviceId);
            deviceId.clear();
        }
    }
    if (deviceId.empty()) {
        ov::MutexLocker lock(_ownedDeviceIdsMutex);
        if (_ownedDeviceIds.count(expectedId) == 0)
            _users.remove(expectedId, _ownerId);
        deviceLeaseCoordinator().release(_ownerId, token);
        if (_leaseToken == token)
            _leaseToken.clear();
    }
    reply(utf8OrEmpty(deviceId));
}

std::string DeviceHelperBusService::getSupportedResolutions(const std::string& clientDeviceId)
{
    if (clientDeviceId.empty())
        return "[]";
    return utf8OrEmpty(_impl->getSupportedResolutions(canonical(clientDeviceId)));
}

void DeviceHelperBusService::closeDevice(const std::string& clientDeviceId)
{
    if (clientDeviceId.empty())
        return;
    const std::string deviceId = canonical(clientDeviceId);
    ov::MutexLocker lock(_ownedDeviceIdsMutex);
    if (_ownedDeviceIds.count(deviceId) == 0) {
        ov::platform::systemLog("[XPCService] Ignoring closeDevice for a foreign session: %s",
                                ov::platform::logText(clientDeviceId).c_str());
        return;
    }
    _ownedDeviceIds.erase(deviceId);
    _impl->closeDevice(deviceId);
    // Forgotten before the lease is free, so the next holder's record stays.
    _users.remove(deviceId, _ownerId);
    deviceLeaseCoordinator().release(_ownerId, _leaseToken);
    _leaseToken.clear();
}

DeviceHelperBusService::StreamReply DeviceHelperBusService::startStreaming(const std::string& clientDeviceId, int width,
                                                                           int height, int fps, int format)
{
    const std::string deviceId = canonical(clientDeviceId);
    if (deviceId.empty() || refusedForAnotherUser("startStreaming", deviceId))
        return {};
    registerCallbackFor(deviceId);
    std::string shmName;
    std::string semNotEmptyName;
    std::string semEmptyName;
    const bool ok = _impl->startStreamingFor(clientIdentity(), deviceId, width, height, fps, format, true, false, false,
                                             shmName, semNotEmptyName, semEmptyName);
    return converted(ok, shmName, semNotEmptyName, semEmptyName);
}

DeviceHelperBusService::StreamReply DeviceHelperBusService::startStreamingWithOptions(const std::string& clientDeviceId,
                                                                                      int width, int height, int fps,
                                                                                      int format, bool decodeFrame,
                                                                                      bool deliverNativeMjpeg,
                                                                                      bool captureRawOnly)
{
    const std::string deviceId = canonical(clientDeviceId);
    // Decoded frames are offered only through the plain start.
    if (deviceId.empty() || decodeFrame)
        return {};
    if (refusedForAnotherUser("startStreamingWithOptions", deviceId))
        return {};
    registerCallbackFor(deviceId);
    std::string shmName;
    std::string semNotEmptyName;
    std::string semEmptyName;
    const bool ok =
        _impl->startStreamingFor(clientIdentity(), deviceId, width, height, fps, format, false, deliverNativeMjpeg,
                                 captureRawOnly, shmName, semNotEmptyName, semEmptyName);
    return converted(ok, shmName, semNotEmptyName, semEmptyName);
}

void DeviceHelperBusService::stopStreaming(const std::string& clientDeviceId)
{
    ov::platform::systemLog("[XPCService] stopStreaming called for device=%s", objectText(clientDeviceId).c_str());
    const std::string deviceId = canonical(clientDeviceId);
    if (deviceId.empty() || refusedForAnotherUser("stopStreaming", deviceId))
        return;
    _impl->stopStreaming(deviceId);
    ov::platform::systemLog("[XPCService] stopStreaming complete for device=%s",
                            ov::platform::logText(clientDeviceId).c_str());
}

void DeviceHelperBusService::resetAllSessions()
{
    ov::platform::systemLog("[XPCService] resetAllSessions called");
    cleanupAllSessions();
}

bool DeviceHelperBusService::setDeviceControl(const std::string& clientDeviceId, int unit, int ctrl,
                                              const std::vector<uint8_t>& data)
{
    const std::string deviceId = canonical(clientDeviceId);
    if (deviceId.empty() || refusedForAnotherUser("setDeviceControl", deviceId))
        return false;
    return _impl->setDeviceControl(deviceId, static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(ctrl & 0xFF),
                                   data);
}

DeviceHelperBusService::ControlReply DeviceHelperBusService::getDeviceControl(const std::string& clientDeviceId,
                                                                              int unit, int ctrl, int len, int reqCode)
{
    const std::string deviceId = canonical(clientDeviceId);
    if (deviceId.empty() || refusedForAnotherUser("getDeviceControl", deviceId))
        return {};
    ControlReply reply;
    reply.ok = _impl->getDeviceControl(deviceId, static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(ctrl & 0xFF),
                                       len, reqCode, reply.data);
    if (!reply.ok)
        reply.data.clear();
    return reply;
}

bool DeviceHelperBusService::startHotplugMonitor()
{
    return _impl->startHotplugMonitor();
}

void DeviceHelperBusService::stopHotplugMonitor()
{
    _impl->stopHotplugMonitor();
}

bool DeviceHelperBusService::setHardDetect(const std::string& clientDeviceId, bool enable)
{
    const std::string deviceId = canonical(clientDeviceId);
    if (deviceId.empty() || refusedForAnotherUser("setHardDetect", deviceId))
        return false;
    registerCallbackFor(deviceId);
    return _impl->setHardDetect(deviceId, enable);
}

void DeviceHelperBusService::requestRawCapture(const std::string& clientDeviceId)
{
    const std::string deviceId = canonical(clientDeviceId);
    if (deviceId.empty() || refusedForAnotherUser("requestRawCapture", deviceId))
        return;
    registerCallbackFor(deviceId);
    _impl->requestRawCapture(deviceId);
}

void DeviceHelperBusService::setStillImageInStream(const std::string& clientDeviceId, int streamW, int streamH,
                                                   const std::string& savePath, bool pairImage)
{
    const std::string deviceId = canonical(clientDeviceId);
    if (deviceId.empty() || refusedForAnotherUser("setStillImageInStream", deviceId))
        return;
    _impl->setStillImageInStreamFor(clientIdentity(), deviceId, streamW, streamH, savePath, pairImage);
}

std::string DeviceHelperBusService::getDeviceControls(const std::string& clientDeviceId)
{
    const std::string deviceId = canonical(clientDeviceId);
    if (deviceId.empty() || refusedForAnotherUser("getDeviceControls", deviceId))
        return "[]";
    return utf8OrEmpty(_impl->getDeviceControls(deviceId));
}

void DeviceHelperBusService::cleanupOwnedSessions()
{
    std::vector<std::string> deviceIds = takeOwnedDeviceIds();
    _receiver.release(_adapter.get());
    const bool ownedNone = deviceIds.empty();
    if (!ownedNone)
        ov::platform::systemLog("[XPCService] cleanupOwnedSessions — closing %zu owned sessions", deviceIds.size());

    // An open finishing meanwhile may still confirm its lease and add its
    // device; the lease is ended only together with the observation that no
    // device is left, so such a device is closed here or its open finds the
    // lease gone and closes it itself. Never is one left open with no owner.
    for (;;) {
        closeDevices(deviceIds);
        ov::MutexLocker lock(_ownedDeviceIdsMutex);
        if (_ownedDeviceIds.empty()) {
            deviceLeaseCoordinator().releaseOwner(_ownerId);
            _leaseToken.clear();
            break;
        }
        deviceIds.assign(_ownedDeviceIds.begin(), _ownedDeviceIds.end());
        _ownedDeviceIds.clear();
    }

    if (ownedNone)
        ov::platform::systemLog("[XPCService] cleanupOwnedSessions — no owned sessions, callback cleared");
    else
        ov::platform::systemLog("[XPCService] cleanupOwnedSessions — owned sessions closed");
}

void DeviceHelperBusService::cleanupAllSessions()
{
    cleanupOwnedSessions();
}

bool DeviceHelperBusService::refusedForAnotherUser(const char* call, const std::string& deviceId) const
{
    if (_users.mayUse(deviceId, _peer.uid))
        return false;
    ov::platform::systemLog("[XPCService] Refusing %s for a device another user opened: %s", call,
                            ov::platform::logText(deviceId).c_str());
    return true;
}

bool DeviceHelperBusService::refusedUseOfCameras(const char* call) const
{
    const CameraAuthority::Decision decision = _cameraAuthority.mayUseCamera(_peer);
    if (decision.allowed)
        return false;
    ov::platform::systemLog("[XPCService] %s rejected: uid %u is not authorized for %s (%s)", call,
                            static_cast<unsigned>(_peer.uid), std::string(ov::bus::kUseCameraAction).c_str(),
                            decision.reason.c_str());
    return true;
}

void DeviceHelperBusService::registerCallbackFor(const std::string& deviceId)
{
    _receiver.take(_adapter.get(), _peer.uid, _users.openedBy(deviceId, _peer.uid));
}

device_helper::ClientIdentity DeviceHelperBusService::clientIdentity() const
{
    return device_helper::ClientIdentity{_peer.uid, _peer.gid, _peer.groups};
}

std::vector<std::string> DeviceHelperBusService::takeOwnedDeviceIds()
{
    ov::MutexLocker lock(_ownedDeviceIdsMutex);
    std::vector<std::string> deviceIds(_ownedDeviceIds.begin(), _ownedDeviceIds.end());
    _ownedDeviceIds.clear();
    return deviceIds;
}

void DeviceHelperBusService::closeDevices(const std::vector<std::string>& deviceIds)
{
    for (const std::string& deviceId : deviceIds) {
        _impl->closeDevice(deviceId);
        _users.remove(deviceId, _ownerId);
    }
}

}  // namespace device_daemon
