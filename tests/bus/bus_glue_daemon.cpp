// bus_glue_daemon: the bus glue in a daemon process with the stand-in front
// (stand_in_front.h), for the benchmarks of the glue and for tests that need
// the glue in a process of its own.

#include "bus_daemon_host.h"
#include "stand_in_front.h"

int main(int argc, char** argv)
{
    return ovtest::runBusDaemon(argc, argv, ovtest::StandInFront::daemonFrontFactory());
}
