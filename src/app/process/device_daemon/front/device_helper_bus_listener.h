#pragma once
// DeviceHelperBusListener: the daemon's door. The bus glue asks it, on a
// connection's first call, whether the process behind the connection is one
// of the maker's client applications (admission by code identity: kernel-style
// flags, identifier and team), and for an admitted one it creates the
// connection's service object. When the bus reports the connection gone, the
// glue tells the listener, which releases what the connection held.
//
// Thread rules: shouldAcceptNewConnection and connectionInvalidated may be
// called from any thread, concurrently for different connections. The
// listener's own state does not change after construction.

#include <memory>
#include <optional>
#include <string>

#include "bus_peer.h"
#include "device_helper_bus_front.h"

namespace device_helper {
class IDeviceHelperServiceForClients;
}
namespace ov::platform {
class CodeIdentity;
class WorkerPool;
}  // namespace ov::platform

namespace device_daemon {

class CallbackReceiver;
class CameraAuthority;
class ClientProxy;
class DeviceHelperBusService;
class DeviceUsers;

class DeviceHelperBusListener : public IDeviceHelperBusListener {
public:
    // Every reference outlives the listener. `framePool` runs the connections'
    // frame queues, `openPool` their device opens; `cameraAuthority` decides
    // which admitted connections may open a camera.
    DeviceHelperBusListener(device_helper::IDeviceHelperServiceForClients& impl,
                            const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool,
                            ov::platform::WorkerPool& openPool, CameraAuthority& cameraAuthority);
    ~DeviceHelperBusListener() override;

    // The admission decision for `peer` and, when admitted, its service
    // object with `clientCallback` as its route back. Logs the accepting or
    // rejecting line. A rejected peer leaves no state behind.
    Admission shouldAcceptNewConnection(const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback) override;

    // The connection of `service` is gone: logs the invalidation line and
    // releases its devices, its lease and its callback registration.
    void connectionInvalidated(IDeviceHelperBusService& service) override;

    // True when `identifier` is a release identifier, or (allowDevelopment) a
    // development one. A missing identifier is never known.
    static bool IsKnownClientIdentifier(const std::optional<std::string>& identifier, bool allowDevelopment);

private:
    device_helper::IDeviceHelperServiceForClients& _impl;
    const ov::platform::CodeIdentity& _identity;
    ov::platform::WorkerPool& _framePool;
    ov::platform::WorkerPool& _openPool;
    CameraAuthority& _cameraAuthority;
    std::unique_ptr<DeviceUsers> _users;
    std::unique_ptr<CallbackReceiver> _receiver;  // reads _users
};

}  // namespace device_daemon
