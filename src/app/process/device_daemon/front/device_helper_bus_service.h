#pragma once
// DeviceHelperBusService: the object one admitted client connection talks
// to. The listener creates one per connection; every instance shares the
// daemon's device service and the daemon-wide device lease. Each call
// converts its arguments, applies the front's rules (ownership of opened
// devices, the lease, registration of the connection's callback, no access
// to a device another user opened), forwards to the device service and
// returns the reply's values.
//
// Strings: an empty argument stands for a missing one (the bus has no null
// string). Reply strings are valid UTF-8: a result that is not becomes "".
// Booleans arrive as bool: a bus boolean has only its two values, so there is
// no other byte value to read as false. Byte buffers cannot be missing on the
// bus: setDeviceControl passes an empty one on to the device service.
//
// Refusals, each answered with the call's failure value ("" for strings,
// "[]" for getSupportedResolutions, false, false with three "" names, false
// with an empty buffer, or nothing) without calling the device service:
// - a missing device id, for every call taking one;
// - startStreamingWithOptions with decodeFrame (decoded frames only through
//   startStreaming);
// - openDevice and acquireDeviceLease of a caller the camera authority
//   refuses (logged with the caller's uid and the action), asked before the
//   lease is taken;
// - openDevice and acquireDeviceLease while the lease is held by another
//   connection, or by this one for another device or transport;
// - releaseDeviceLease while this connection has a device open;
// - closeDevice of a device this connection did not open (logged);
// - startStreaming, startStreamingWithOptions, stopStreaming,
//   setDeviceControl, getDeviceControl, getDeviceControls,
//   setStillImageInStream, requestRawCapture and setHardDetect on a device
//   that a connection of another user opened (logged, refused before the
//   connection's callback is registered). Connections of the same user share the device.
// - openDevice with a serial that makes a lease key longer than the lease
//   takes (4 KiB; logged); acquireDeviceLease with such a key or transport
//   gets the lease's own refusal.
//
// Device ids: every id a client names is put in its canonical form
// (device_helper::canonicalDeviceId: the hexadecimal ids in lower
// case, the serial byte for byte) before it is checked, compared or passed
// on, so "04FC:5A01:S" is the device "04fc:5a01:S" for every rule above.
//
// Callback registration: startStreaming, startStreamingWithOptions (when it
// goes on to start), setHardDetect and requestRawCapture make this
// connection the device service's callback through the CallbackReceiver,
// which lets a connection take that place from another user's connection
// only for a device of its own user (or while that user has no device open).
// What the callback sends about a device goes only to a connection of the
// user who opened it (the adapter's audience).
//
// Thread rules
// - The bus glue runs the calls of one connection in order, one at a time,
//   on the connection's serial queue; calls of different connections run
//   concurrently. Every call is therefore "any thread, one at a time per
//   connection", except cleanupOwnedSessions (any thread, also concurrently
//   with a call: it guards itself).
// - openDevice and acquireDeviceLease first wait for the camera authority's
//   answer on the caller's thread (the connection's queue waits with them;
//   the authority bounds the wait). openDevice then returns at once and
//   finishes on the shared open pool; its completion runs there, holding a
//   reference to this object.
// - The device service and the lease guard themselves.
// - Lock order: _ownedDeviceIdsMutex, then the lease coordinator's mutex,
//   then the device service's locks; the device-user registry's lock is a
//   leaf. The callback receiver is called with none of the front's locks
//   held.
//
// Lifetime: owned through std::shared_ptr by the connection registry of the
// bus glue; a running open holds another reference. The destructor
// unregisters the connection's callback adapter before deleting it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus_peer.h"
#include "device_helper_bus_front.h"
#include "framework/thread/mutex.h"

namespace device_helper {
class IDeviceHelperServiceForClients;
struct ClientIdentity;
}  // namespace device_helper
namespace ov::platform {
class WorkerPool;
}

namespace device_daemon {

class BusCallbackAdapter;
class CallbackReceiver;
class CameraAuthority;
class ClientProxy;
class DeviceHelperCallbackBridge;
class DeviceUsers;

class DeviceHelperBusService : public IDeviceHelperBusService,
                               public std::enable_shared_from_this<DeviceHelperBusService> {
public:
    // `impl`, `framePool`, `openPool`, `users`, `cameraAuthority` and
    // `receiver` outlive every instance. `clientCallback` is the connection's
    // route back (its bridge keeps it until tear-down). The frame queue of the
    // connection runs on framePool.
    static std::shared_ptr<DeviceHelperBusService> create(device_helper::IDeviceHelperServiceForClients* impl,
                                                          const BusPeer& peer,
                                                          std::shared_ptr<ClientProxy> clientCallback,
                                                          ov::platform::WorkerPool& framePool,
                                                          ov::platform::WorkerPool& openPool, DeviceUsers& users,
                                                          CameraAuthority& cameraAuthority, CallbackReceiver& receiver);
    ~DeviceHelperBusService() override;

    DeviceHelperBusService(const DeviceHelperBusService&) = delete;
    DeviceHelperBusService& operator=(const DeviceHelperBusService&) = delete;

    // --- the calls, in the protocol's order
    std::string getVersion() override;
    std::string enumerateDevices() override;
    // Asks the camera authority first, like openDevice.
    std::string acquireDeviceLease(const std::string& deviceKey, const std::string& transport) override;
    bool confirmDeviceLease(const std::string& token) override;
    bool releaseDeviceLease(const std::string& token) override;
    std::string queryDeviceLease() override;
    // Asks the camera authority first (blocking: the caller's thread waits for
    // the answer), then returns at once; `reply` is called exactly once with
    // the device id ("" on failure), on the caller's thread when refused at
    // once, otherwise on the open pool.
    void openDevice(int vid, int pid, const std::string& serial, OpenReply reply) override;
    std::string getSupportedResolutions(const std::string& deviceId) override;
    void closeDevice(const std::string& deviceId) override;
    StreamReply startStreaming(const std::string& deviceId, int width, int height, int fps, int format) override;
    StreamReply startStreamingWithOptions(const std::string& deviceId, int width, int height, int fps, int format,
                                          bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly) override;
    void stopStreaming(const std::string& deviceId) override;
    void resetAllSessions() override;
    bool setDeviceControl(const std::string& deviceId, int unit, int ctrl, const std::vector<uint8_t>& data) override;
    ControlReply getDeviceControl(const std::string& deviceId, int unit, int ctrl, int len, int reqCode) override;
    bool startHotplugMonitor() override;
    void stopHotplugMonitor() override;
    bool setHardDetect(const std::string& deviceId, bool enable) override;
    void requestRawCapture(const std::string& deviceId) override;
    void setStillImageInStream(const std::string& deviceId, int streamW, int streamH, const std::string& savePath,
                               bool pairImage) override;
    // --- our additions
    // The camera's standard controls as JSON (the device service's
    // getDeviceControls); "[]" for a missing id and for a device that a
    // connection of another user opened (logged), like getDeviceControl.
    std::string getDeviceControls(const std::string& deviceId) override;

    // Closes this connection's devices, ends its lease and unregisters its
    // callback. Called when the connection is gone and by resetAllSessions.
    void cleanupOwnedSessions() override;
    void cleanupAllSessions();

    const BusPeer& peer() const override { return _peer; }

private:
    DeviceHelperBusService(device_helper::IDeviceHelperServiceForClients* impl, const BusPeer& peer,
                           std::shared_ptr<ClientProxy> clientCallback, ov::platform::WorkerPool& framePool,
                           ov::platform::WorkerPool& openPool, DeviceUsers& users, CameraAuthority& cameraAuthority,
                           CallbackReceiver& receiver);

    // The open's second half, on the open pool: the device service's open,
    // then the lease's confirmation or release, then the reply.
    void finishOpen(int vid, int pid, const std::string& serial, const std::string& token, const OpenReply& reply);
    // True (and logged) when `deviceId` was opened by a connection of another
    // user: the calls that act on an open device then answer their failure
    // value, before registering anything.
    bool refusedForAnotherUser(const char* call, const std::string& deviceId) const;
    // True (and logged as a refusal of `call`) when the camera authority
    // refuses this connection.
    bool refusedUseOfCameras(const char* call) const;
    // Makes this connection the device service's callback, as far as the
    // callback receiver lets it: always for a device this user opened.
    void registerCallbackFor(const std::string& deviceId);
    // The caller's identity, for what the device service creates on its behalf.
    device_helper::ClientIdentity clientIdentity() const;
    // Empties _ownedDeviceIds and returns what it held, ascending.
    std::vector<std::string> takeOwnedDeviceIds();
    // Closes `deviceIds` in the device service and forgets their users.
    void closeDevices(const std::vector<std::string>& deviceIds);

    // Fields in the order of the connection object they stand for, then ours.
    // All are set at construction and never reassigned, except the two that
    // _ownedDeviceIdsMutex guards.
    device_helper::IDeviceHelperServiceForClients* const _impl;  // not owned
    std::shared_ptr<DeviceHelperCallbackBridge> _bridge;  // the adapter reaches it weakly
    std::unique_ptr<BusCallbackAdapter> _adapter;  // registered as the device service's callback
    std::set<std::string> _ownedDeviceIds
        OV_GUARDED_BY(_ownedDeviceIdsMutex);  // opened by this connection, not closed yet
    // Guards _ownedDeviceIds and _leaseToken. Taken before the lease's mutex
    // and the device service's locks, never after.
    ov::Mutex _ownedDeviceIdsMutex;
    const std::string _ownerId;  // this connection's name towards the lease
    std::string _leaseToken OV_GUARDED_BY(_ownedDeviceIdsMutex);  // the lease token obtained last; "" when none

    BusPeer _peer;
    ov::platform::WorkerPool& _openPool;
    DeviceUsers& _users;
    CameraAuthority& _cameraAuthority;
    CallbackReceiver& _receiver;
};

}  // namespace device_daemon
