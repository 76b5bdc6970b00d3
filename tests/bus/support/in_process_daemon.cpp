/*
 * Runs the bus glue on an event loop thread and lets a test look at its inner counts. The
 * constructor posts the building of front, connection and endpoint to that thread and waits; the
 * destructor dismantles them there as well, stopping the pools in between. Queries take the same
 * route, so the registry and the ledger are read on the thread that owns them, without a lock of
 * their own. The waiting is also what makes it valid for the posted lambdas to capture locals by
 * reference.
 */
#include "in_process_daemon.h"

#include <chrono>

#include "app/process/device_daemon/dbus/bus_connection.h"
#include "app/process/device_daemon/dbus/bus_peer_registry.h"
#include "app/process/device_daemon/dbus/bus_send_ledger.h"
#include "app/process/device_daemon/dbus/device_helper_bus_endpoint.h"
#include "platform/code_identity.h"
#include "platform/event_loop_thread.h"
#include "platform/worker_pool.h"

namespace ovtest {

using namespace std::chrono_literals;

// Declared in the order of construction; the destructor takes them down in
// the order the glue needs.
struct InProcessDaemon::Parts {
    explicit Parts(const std::string& team) : identity(team) { }

    ov::platform::WorkerPool callPool{"bus-calls", 64, 1s};
    ov::platform::WorkerPool framePool{"bus-frames", 8, 1s};
    ov::platform::WorkerPool openPool{"bus-opens", 8, 1s};
    ov::platform::CodeIdentity identity;
    // Declared after the pools and the identity, so it is destroyed before them and they outlast
    // the loop thread.
    ov::platform::EventLoopThread loopThread;
    // Loop thread only, like the two below.
    std::unique_ptr<DaemonFront> front;
    std::unique_ptr<device_daemon::BusConnection> bus;
    std::unique_ptr<device_daemon::DeviceHelperBusEndpoint> endpoint;
};

InProcessDaemon::InProcessDaemon(const DaemonFrontFactory& makeFront, const std::string& team)
    : parts_(std::make_unique<Parts>(team))
{
    Parts& p = *parts_;
    p.loopThread.loop().postAndWait([&] {
        // The endpoint is built from the connection and the front's listener, so both must exist
        // first; start() comes last, when everything it relies on is in place.
        p.front = makeFront(p.loopThread.loop(), p.identity, p.framePool, p.openPool);
        p.bus = std::make_unique<device_daemon::BusConnection>(p.loopThread.loop());
        p.endpoint = std::make_unique<device_daemon::DeviceHelperBusEndpoint>(*p.bus, p.front->listener(), p.callPool,
                                                                              p.front->cameraAuthority());
        p.endpoint->start();
    });
}

InProcessDaemon::~InProcessDaemon()
{
    Parts& p = *parts_;
    // The endpoint goes first, while the pools, the front and the connection it was built on are
    // all still there.
    p.loopThread.loop().postAndWait([&] { p.endpoint.reset(); });
    // Called from the destroying thread and not in a posted task, so the loop thread stays free
    // while the pools stop.
    p.openPool.shutdown();
    p.framePool.shutdown();
    p.callPool.shutdown();
    p.loopThread.loop().postAndWait([&] {
        // The front holds the camera authority that the endpoint may have attached to the bus, so
        // it goes while the connection still exists.
        p.front.reset();
        p.bus.reset();
    });
}

std::size_t InProcessDaemon::connections()
{
    std::size_t count = 0;
    parts_->loopThread.loop().postAndWait(
        [&] { count = parts_->endpoint->registry().size() + parts_->endpoint->registry().endingCount(); });
    return count;
}

std::size_t InProcessDaemon::placesTaken()
{
    std::size_t count = 0;
    parts_->loopThread.loop().postAndWait([&] { count = parts_->endpoint->registry().placesTaken(); });
    return count;
}

std::uint64_t InProcessDaemon::unread(const std::string& uniqueName)
{
    std::uint64_t bytes = 0;
    parts_->loopThread.loop().postAndWait([&] { bytes = parts_->endpoint->ledger().unread(uniqueName); });
    return bytes;
}

std::size_t InProcessDaemon::unanswered()
{
    std::size_t count = 0;
    parts_->loopThread.loop().postAndWait([&] { count = parts_->endpoint->unansweredCount(); });
    return count;
}

}  // namespace ovtest
