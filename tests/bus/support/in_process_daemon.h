#pragma once
// InProcessDaemon: the bus glue wired as the daemon wires it (bus_daemon_host.h),
// serving on an event loop thread inside the test process, so that a test can
// watch the daemon's log lines and its registry while clients (in this
// process or others) talk to it over the bus DBUS_SYSTEM_BUS_ADDRESS names.
//
// Thread rules: construct, query and destroy from one thread (not the loop's).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bus_daemon_host.h"

namespace ov::platform {
class EventLoopThread;
}
namespace device_daemon {
class BusConnection;
class DeviceHelperBusEndpoint;
}  // namespace device_daemon

namespace ovtest {

class InProcessDaemon {
public:
    // Makes the front on the loop thread with a code identity of `team`, then
    // takes the daemon's name. Throws what the wiring throws.
    explicit InProcessDaemon(const DaemonFrontFactory& makeFront, const std::string& team = {});
    // Ends every connection, then stops the pools, the front and the loop.
    ~InProcessDaemon();

    InProcessDaemon(const InProcessDaemon&) = delete;
    InProcessDaemon& operator=(const InProcessDaemon&) = delete;

    // Connections known or still ending, and calls held for a reply.
    std::size_t connections();
    std::size_t unanswered();
    // Connections holding a place in the registry (admitted or being admitted).
    std::size_t placesTaken();
    // Bytes sent to `uniqueName` that it has not been seen to read.
    std::uint64_t unread(const std::string& uniqueName);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace ovtest
