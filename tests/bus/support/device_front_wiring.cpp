/*
 * Supplies a factory whose every call builds one self-contained front over the real device
 * service. The front owns the service, the camera authority and the listener, while the loop, the
 * identity and the pools are only borrowed from the caller.
 */
#include "device_front_wiring.h"

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device_daemon/dbus/polkit_camera_authority.h"
#include "app/process/device_daemon/front/device_helper_bus_listener.h"

namespace ovtest {
namespace {

class DeviceFront : public DaemonFront {
public:
    DeviceFront(ov::platform::EventLoop& loop, const ov::platform::CodeIdentity& identity,
                ov::platform::WorkerPool& framePool, ov::platform::WorkerPool& openPool)
        : impl_(&loop), listener_(impl_, identity, framePool, openPool, cameraAuthority_)
    {
    }
    device_daemon::IDeviceHelperBusListener& listener() override { return listener_; }
    device_daemon::PolkitCameraAuthority* cameraAuthority() override { return &cameraAuthority_; }

private:
    // The listener is constructed from the two members above it, so it is declared last: they are
    // built before it and destroyed after it.
    device_helper::DeviceHelperServiceImpl impl_;
    device_daemon::PolkitCameraAuthority cameraAuthority_;
    device_daemon::DeviceHelperBusListener listener_;
};

}  // namespace

DaemonFrontFactory deviceFrontFactory()
{
    return [](ov::platform::EventLoop& loop, const ov::platform::CodeIdentity& identity,
              ov::platform::WorkerPool& framePool, ov::platform::WorkerPool& openPool) {
        return std::make_unique<DeviceFront>(loop, identity, framePool, openPool);
    };
}

}  // namespace ovtest
