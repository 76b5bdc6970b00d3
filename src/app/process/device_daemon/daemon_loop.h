#pragma once
// The main thread's loop of the daemon: the stop signals it reads, and the
// run that serves until they (or the lost bus) stop it.
//
// Main thread only, in this order: blockStopSignals() before any other thread
// exists, then the loop's set-up, then runMainLoop().

#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace device_daemon {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started after it, and returns a signalfd that reads them (non-blocking,
// close-on-exec). When no signalfd can be made (no descriptor left, no
// memory), both signals are unblocked again and the result is empty with
// errno telling why: a stop signal then ends the process by its default
// action instead of waiting, blocked, for a reader that does not exist.
ov::platform::UniqueFd blockStopSignals();

// Runs `loop` until it is stopped; returns the daemon's exit status for it:
// 0. An exception that leaves a handler or a task ends the run too: it is
// logged at critical as what it is ("[DeviceHelperDaemon] Main loop ended by
// an exception: TEXT", or "... by an unknown exception" for one that is not a
// std::exception) and the result is 1, so that the service manager starts a
// fresh daemon after the orderly shutdown.
int runMainLoop(ov::platform::EventLoop& loop);

}  // namespace device_daemon
