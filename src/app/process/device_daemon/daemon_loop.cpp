#include "app/process/device_daemon/daemon_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <exception>

#include <spdlog/spdlog.h>

namespace device_daemon {

ov::platform::UniqueFd blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ov::platform::UniqueFd fd(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd) {
        const int error = errno;
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        errno = error;
    }
    return fd;
}

int runMainLoop(ov::platform::EventLoop& loop)
{
    try {
        loop.run();
        return 0;
    } catch (const std::exception& e) {
        spdlog::critical("[DeviceHelperDaemon] Main loop ended by an exception: {}", e.what());
    } catch (...) {
        spdlog::critical("[DeviceHelperDaemon] Main loop ended by an unknown exception");
    }
    return 1;
}

}  // namespace device_daemon
