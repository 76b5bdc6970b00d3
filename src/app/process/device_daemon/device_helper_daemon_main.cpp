// com.orvel.device-helper: the daemon's entry point.
//
// D-Bus starts the daemon on a client's first call and systemd restarts it
// whenever it ends. Start-up, all on the main thread:
//   1. log directory and default logger (with the start-up lines: pid,
//      version and whether this is a development or a release build);
//   2. crash handling (its result is not checked), the terminate and
//      unexpected hooks, and the crash signal handlers taken back;
//   3. the device service, attached to the main loop;
//   4. hot-plug monitoring on the main thread, logged "OK" or "FAILED" (a
//      failure does not stop the start-up);
//   5. the listener (admission and the per-connection services; polkit
//      decides who may open a camera), logged;
//   6. the bus endpoint attaches polkit's authority to the bus and takes the
//      name, and the main loop serves the bus, the udev monitor and the stop
//      signals until it returns.
//
// The loop returns on SIGTERM or SIGINT (read from a signalfd on the loop, so
// a `systemctl stop` ends the daemon in order and leaves no stream's shared
// memory behind) or when the bus connection is lost. Shutdown, in this order:
//   0. the loop is closed: a call still waiting for it (the hot-plug monitor's
//      attachment) gets its failure value instead of waiting for good, and so
//      cannot hold up the drains below;
//   1. the endpoint: no call is accepted any more, and every connection is
//      ended (each one's devices, lease and callback are released);
//   2. the front's executors are drained and joined: calls, frame notices and
//      device opens (an open may still be running on its pool);
//   3. hot-plug monitoring stops;
//   4. the listener, then the device service (its destructor assumes nobody
//      calls it any more: steps 1 and 2 made sure of that);
//   5. "[DeviceHelperDaemon] Exiting.", exit status 0.
// The open watchdog ends the process with status 1 instead, and a crash
// writes a dump and the crash marker; systemd restarts the daemon either way.
//
// Options: --verbose (debug lines too; ORVEL_LOG_LEVEL=debug|info|warning
// chooses the level without it), and, for tests and development only,
// --log-dir DIR (instead of the installed log directory). The bus is the
// system bus, or the one that DBUS_SYSTEM_BUS_ADDRESS names.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device_daemon/crash_callback.h"
#include "app/process/device_daemon/daemon_loop.h"
#include "app/process/device_daemon/dbus/bus_connection.h"
#include "app/process/device_daemon/dbus/device_helper_bus_endpoint.h"
#include "app/process/device_daemon/dbus/polkit_camera_authority.h"
#include "app/process/device_daemon/front/device_helper_bus_listener.h"
#include "app/process/device_daemon/log_setup.h"
#include "framework/bus_interface/bus_names.h"
#include "framework/crash/breakpad_handler.h"
#include "framework/version/version.h"
#include "platform/code_identity.h"
#include "platform/event_loop.h"
#include "platform/unique_fd.h"
#include "platform/worker_pool.h"

namespace {

// Threads of the front's executors, and how long an idle one lingers. The
// call pool runs every connection's serial queue: enough threads that one
// client's slow call does not hold up the others.
constexpr std::size_t kCallThreads = 64;
constexpr std::size_t kFrameThreads = 16;
constexpr std::size_t kOpenThreads = 8;
constexpr auto kIdleThreadLinger = std::chrono::seconds(10);

struct Options {
    std::string logDir = device_daemon::kLogDir;
    bool verbose = false;
};

std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--log-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.logDir = argv[++i];
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else {
            std::fprintf(stderr, "usage: %s [--log-dir DIR] [--verbose]\n", argv[0]);
            return std::nullopt;
        }
    }
    return options;
}

void initialiseCrashHandling(const std::string& logDir)
{
    (void)crash::BreakpadHandler::Initialize(
        logDir + "/" + device_daemon::kCrashDumpDirName, device_daemon::kDeviceHelperVersion,
        device_daemon::kCrashDumpProcessPrefix, device_daemon::DeviceHelperCrashCallback(logDir));
    crash::BreakpadHandler::InstallCppExceptionHandlers();
    crash::BreakpadHandler::ForceReinstallSignalHandlers();
}

int runDaemon(const Options& options)
{
    // Before any thread exists, so that only the signalfd sees the signals.
    const ov::platform::UniqueFd stopSignals = device_daemon::blockStopSignals();
    const int stopSignalsError = errno;

    device_daemon::setupLogging(
        options.logDir, device_daemon::logOptionsFor(options.verbose, std::getenv(device_daemon::kLogLevelVariable)));
    initialiseCrashHandling(options.logDir);

    ov::platform::EventLoop loop;
    if (stopSignals) {
        loop.addFd(stopSignals.get(), POLLIN, [&](short) {
            signalfd_siginfo info{};
            if (::read(stopSignals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                spdlog::info("[DeviceHelperDaemon] Signal {} received, shutting down", info.ssi_signo);
            }
            loop.stop();
        });
    } else {
        spdlog::error("[DeviceHelperDaemon] Cannot watch stop signals: {}; SIGTERM and SIGINT end the daemon at once",
                      std::strerror(stopSignalsError));
    }

    auto service = std::make_unique<device_helper::DeviceHelperServiceImpl>(&loop);

    const bool hotplugStarted = service->startHotplugMonitor();
    spdlog::info("[DeviceHelperDaemon] startHotplugMonitor: {}", hotplugStarted ? "OK" : "FAILED");

    ov::platform::WorkerPool callPool("ov-bus-calls", kCallThreads, kIdleThreadLinger);
    ov::platform::WorkerPool framePool("ov-bus-frames", kFrameThreads, kIdleThreadLinger);
    ov::platform::WorkerPool openPool("ov-bus-opens", kOpenThreads, kIdleThreadLinger);
    const ov::platform::CodeIdentity identity(OV_DAEMON_TEAM_ID);
    device_daemon::PolkitCameraAuthority cameraAuthority;
    auto listener = std::make_unique<device_daemon::DeviceHelperBusListener>(*service, identity, framePool, openPool,
                                                                             cameraAuthority);
    spdlog::info("[DeviceHelperDaemon] XPC listener starting on service: {}", ov::bus::kBusName);

    int status = 0;
    std::unique_ptr<device_daemon::BusConnection> bus;
    std::unique_ptr<device_daemon::DeviceHelperBusEndpoint> endpoint;
    try {
        bus = std::make_unique<device_daemon::BusConnection>(loop);
        endpoint =
            std::make_unique<device_daemon::DeviceHelperBusEndpoint>(*bus, *listener, callPool, &cameraAuthority);
        endpoint->start();
    } catch (const std::exception& e) {
        // No bus, or the name is not ours: nothing can be served. The service
        // manager starts the daemon again.
        spdlog::critical("[DeviceHelperDaemon] Cannot serve on the bus: {}", e.what());
        status = 1;
    }
    if (status == 0) {
        status = device_daemon::runMainLoop(loop);
    }
    // Before the endpoint drains its calls: one still waiting for the loop
    // is refused now instead of waiting for good.
    loop.close();
    endpoint.reset();
    bus.reset();

    callPool.shutdown();
    framePool.shutdown();
    openPool.shutdown();
    service->stopHotplugMonitor();
    listener.reset();
    service.reset();
    if (stopSignals) {
        loop.removeFd(stopSignals.get());
    }
    spdlog::info("[DeviceHelperDaemon] Exiting.");
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        return 2;
    }
    return runDaemon(*options);
}
