// bus_glue_daemon: the bus glue in a daemon process with the stand-in front
// (stand_in_front.h), for the benchmarks of the glue and for tests that need
// the glue in a process of its own.

#include "bus_daemon_host.h"
#include "stand_in_front.h"

#include "app/process/device_daemon/front/device_helper_bus_listener.h"

namespace {

class StandInDaemonFront : public ovtest::DaemonFront {
public:
    StandInDaemonFront(const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool,
                       ov::platform::WorkerPool& openPool)
        : listener_(ovtest::StandInFront::makeListener(identity, framePool, openPool))
    {
    }
    device_daemon::DeviceHelperBusListener& listener() override { return *listener_; }

private:
    std::unique_ptr<device_daemon::DeviceHelperBusListener> listener_;
};

}  // namespace

int main(int argc, char** argv)
{
    return ovtest::runBusDaemon(argc, argv,
                                [](ov::platform::EventLoop&, const ov::platform::CodeIdentity& identity,
                                   ov::platform::WorkerPool& framePool, ov::platform::WorkerPool& openPool) {
                                    return std::make_unique<StandInDaemonFront>(identity, framePool, openPool);
                                });
}
