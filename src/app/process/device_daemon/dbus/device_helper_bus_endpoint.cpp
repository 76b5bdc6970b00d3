/*
 * Joins the object, send ledger, peer registry and method table into one served bus object. The
 * constructor only builds them; start() makes the object callable and then claims the name. The
 * destructor works in the opposite direction, giving up the name before the parts that answer
 * calls go.
 */
#include "device_helper_bus_endpoint.h"

#include <sdbus-c++/sdbus-c++.h>

#include <string>

#include "bus_connection.h"
#include "bus_method_table.h"
#include "bus_peer_registry.h"
#include "bus_send_ledger.h"
#include "framework/bus_interface/bus_names.h"
#include "platform/system_log.h"
#include "polkit_camera_authority.h"

namespace device_daemon {

// Initialisers run in declaration order, so the registry can take the object and ledger, and the
// table the registry.
DeviceHelperBusEndpoint::DeviceHelperBusEndpoint(BusConnection& bus, IDeviceHelperBusListener& listener,
                                                 ov::platform::WorkerPool& callPool,
                                                 PolkitCameraAuthority* cameraAuthority)
    : bus_(bus), cameraAuthority_(cameraAuthority),
      object_(sdbus::createObject(bus.connection(), std::string(ov::bus::kObjectPath))),
      ledger_(std::make_unique<BusSendLedger>(bus)),
      registry_(std::make_unique<BusPeerRegistry>(bus, *object_, listener, callPool, *ledger_)),
      table_(std::make_unique<BusMethodTable>(bus, *registry_, *ledger_))
{
}

DeviceHelperBusEndpoint::~DeviceHelperBusEndpoint()
{
    if (cameraAuthority_)
        cameraAuthority_->detach();
    // Still false when start() threw before owning the name; then there is nothing to release.
    if (nameOwned_) {
        // An exception leaving a destructor would end the process, so a failed release is only
        // logged.
        try {
            bus_.connection().releaseName(std::string(ov::bus::kBusName));
        } catch (const sdbus::Error& e) {
            ov::platform::systemLog("[DeviceHelperBusEndpoint] releasing the name failed: %s", e.getMessage().c_str());
        }
    }
    // The table first: replies still on their way find no call to answer.
    table_.reset();
    registry_.reset();
    ledger_.reset();
    object_.reset();
    bus_.refresh();
}

void DeviceHelperBusEndpoint::start()
{
    if (cameraAuthority_)
        cameraAuthority_->attach(bus_);
    table_->registerOn(*object_);
    object_->finishRegistration();
    bus_.requestName(std::string(ov::bus::kBusName));
    nameOwned_ = true;
}

std::size_t DeviceHelperBusEndpoint::unansweredCount() const
{
    return table_->unansweredCount();
}

}  // namespace device_daemon
