// bus_test_daemon: the daemon's bus front as the daemon wires it (device
// service, worker pools, code identity, listener, bus glue), as a process of
// its own. Options: see bus_daemon_host.h.

#include "bus_daemon_host.h"
#include "device_front_wiring.h"

int main(int argc, char** argv)
{
    return ovtest::runBusDaemon(argc, argv, ovtest::deviceFrontFactory());
}
