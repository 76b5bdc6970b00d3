#pragma once
// The daemon's real front for the test daemons: the device service (attached
// to the daemon's loop for hot-plug), polkit's camera authority and the
// listener on them.

#include "bus_daemon_host.h"

namespace ovtest {

DaemonFrontFactory deviceFrontFactory();

}  // namespace ovtest
