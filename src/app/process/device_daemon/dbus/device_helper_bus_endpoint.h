#pragma once
// DeviceHelperBusEndpoint: the daemon's end of the system bus. It serves the
// object /com/orvel/DeviceHelper with the method table, keeps the registry of
// client connections and owns the well-known name. It decides nothing: who is
// admitted and what each call does is the listener's and the service
// objects' business (the front); the endpoint only carries calls in and
// replies and client messages out.
//
// The daemon wires it as: event loop, bus connection, device service, pools,
// code identity, camera authority, listener, then this endpoint; start(); run
// the loop. On the way out the endpoint goes first (it detaches the camera
// authority, then ends every connection and waits for their queues), then the
// pools (an open may still be finishing), then the listener, the service and
// the connection.
//
// Thread rules: built, started and destroyed on the loop thread.

#include <cstddef>
#include <memory>

namespace sdbus {
class IObject;
}
namespace ov::platform {
class WorkerPool;
}

namespace device_daemon {

class BusConnection;
class BusMethodTable;
class BusPeerRegistry;
class BusSendLedger;
class IDeviceHelperBusListener;
class PolkitCameraAuthority;

class DeviceHelperBusEndpoint {
public:
    // `bus`, `listener`, `callPool` and `cameraAuthority` (the listener's,
    // when it asks polkit; may be null) outlive the endpoint. `callPool` runs
    // the connections' serial queues; give it enough threads that one client's
    // slow calls do not hold up the others. Loop thread.
    DeviceHelperBusEndpoint(BusConnection& bus, IDeviceHelperBusListener& listener, ov::platform::WorkerPool& callPool,
                            PolkitCameraAuthority* cameraAuthority = nullptr);
    // Detaches the camera authority (checks still waiting are refused, so no
    // connection's end waits for one), releases the name, ends every
    // connection (the listener hears of each) and removes the object. Loop
    // thread.
    ~DeviceHelperBusEndpoint();

    DeviceHelperBusEndpoint(const DeviceHelperBusEndpoint&) = delete;
    DeviceHelperBusEndpoint& operator=(const DeviceHelperBusEndpoint&) = delete;

    // Attaches the camera authority to the bus, registers the object and then
    // takes the well-known name, so that no call can reach a half-built
    // object. Throws sdbus::Error when the name cannot be had. Loop thread.
    void start();

    // For tests and diagnostics. Loop thread.
    BusPeerRegistry& registry() { return *registry_; }
    BusSendLedger& ledger() { return *ledger_; }
    std::size_t unansweredCount() const;

private:
    BusConnection& bus_;
    PolkitCameraAuthority* const cameraAuthority_;
    // Destroyed in reverse order: the table, the registry and the ledger
    // before the object.
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<BusSendLedger> ledger_;
    std::unique_ptr<BusPeerRegistry> registry_;
    std::unique_ptr<BusMethodTable> table_;
    bool nameOwned_ = false;
};

}  // namespace device_daemon
