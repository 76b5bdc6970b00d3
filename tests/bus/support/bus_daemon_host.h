#pragma once
// The wiring of a daemon process around the bus glue, for the test daemons:
// event loop, worker pools, code identity, the front (made by the caller),
// the bus connection and the endpoint; then the loop until SIGTERM or SIGINT,
// and the tear-down in the order the glue asks for (endpoint, pools, front,
// connection). The daemon's own entry point will wire the same way.
//
// Options: --team TEAM (the daemon's team; none: a development build),
//          --log FILE  (every system-log line is also appended to FILE),
//          --idle-linger MS (how long the pools' idle threads stay; 10 s).
// Prints "ready UNIQUE-NAME" on standard output once the name is owned.

#include <functional>
#include <memory>

namespace ov::platform {
class CodeIdentity;
class EventLoop;
class WorkerPool;
}  // namespace ov::platform
namespace device_daemon {
class IDeviceHelperBusListener;
class PolkitCameraAuthority;
}  // namespace device_daemon

namespace ovtest {

// What the front needs kept alive while the daemon serves: the listener and
// whatever it stands on (the device service).
class DaemonFront {
public:
    virtual ~DaemonFront() = default;
    virtual device_daemon::IDeviceHelperBusListener& listener() = 0;
    // The listener's camera authority when it asks polkit, for the endpoint
    // to attach to the bus.
    virtual device_daemon::PolkitCameraAuthority* cameraAuthority() { return nullptr; }
};

using DaemonFrontFactory = std::function<std::unique_ptr<DaemonFront>(
    ov::platform::EventLoop& loop, const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool,
    ov::platform::WorkerPool& openPool)>;

// Runs the daemon; returns the process's exit status.
int runBusDaemon(int argc, char** argv, const DaemonFrontFactory& makeFront);

}  // namespace ovtest
