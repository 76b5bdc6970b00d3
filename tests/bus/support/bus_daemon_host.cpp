/*
 * Runs a bus daemon in the calling process until SIGTERM or SIGINT arrives. The calling thread
 * drives the event loop, while the front and the bus endpoint are handed worker pools for their
 * work. The "ready" line with the connection's unique name goes out once the endpoint has started,
 * and a stop signal then ends the loop and begins an ordered teardown. The exit status is 0 after
 * such a stop, 1 when an exception ends the run and 2 for bad options.
 */
#include "bus_daemon_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <sdbus-c++/Error.h>

#include "app/process/device_daemon/dbus/bus_connection.h"
#include "app/process/device_daemon/dbus/device_helper_bus_endpoint.h"
#include "platform/code_identity.h"
#include "platform/event_loop.h"
#include "platform/system_log.h"
#include "platform/unique_fd.h"
#include "platform/worker_pool.h"

namespace ovtest {

namespace {

struct Options {
    std::string team;
    std::string logFile;
    // In milliseconds, and shared by all three pools: "--idle-linger 200" gives each of them 200
    // ms instead of 10000.
    std::chrono::milliseconds idleLinger{std::chrono::seconds(10)};
};

// An option that comes last without its value fails the i + 1 < argc test and ends in the usage
// branch, just as an unknown one does.
std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--team" && i + 1 < argc) {
            options.team = argv[++i];
        } else if (arg == "--idle-linger" && i + 1 < argc) {
            options.idleLinger = std::chrono::milliseconds(std::stol(argv[++i]));
        } else if (arg == "--log" && i + 1 < argc) {
            options.logFile = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--team TEAM] [--log FILE] [--idle-linger MS]\n", argv[0]);
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int runBusDaemon(int argc, char** argv, const DaemonFrontFactory& makeFront)
{
    const std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        return 2;
    }
    std::ofstream logFile;
    std::mutex logMutex;  // guards logFile
    // Declared after logFile and logMutex so that it is destroyed before them: its callback holds
    // references to both.
    std::optional<ov::platform::SystemLogObserver> logCapture;
    if (!options->logFile.empty()) {
        logFile.open(options->logFile, std::ios::app);
        logCapture.emplace([&](std::string_view line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logFile << line << std::endl;
        });
    }

    // SIGTERM and SIGINT end the loop; blocked before any thread starts, so
    // every thread inherits the mask and only the signalfd sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const ov::platform::UniqueFd signals(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));

    try {
        ov::platform::EventLoop loop;
        // The signal is left unread in the descriptor, since the first one already ends the loop.
        loop.addFd(signals.get(), POLLIN, [&](short) { loop.stop(); });
        ov::platform::WorkerPool callPool("ov-bus-calls", 64, options->idleLinger);
        ov::platform::WorkerPool framePool("ov-bus-frames", 16, options->idleLinger);
        ov::platform::WorkerPool openPool("ov-bus-opens", 8, options->idleLinger);
        const ov::platform::CodeIdentity identity(options->team);
        std::unique_ptr<DaemonFront> front = makeFront(loop, identity, framePool, openPool);
        device_daemon::BusConnection bus(loop);
        auto endpoint = std::make_unique<device_daemon::DeviceHelperBusEndpoint>(bus, front->listener(), callPool,
                                                                                 front->cameraAuthority());
        endpoint->start();
        std::printf("ready %s\n", bus.uniqueName().c_str());
        // Standard output is fully buffered on a pipe, so without the flush a waiting parent would
        // not see the line.
        std::fflush(stdout);

        loop.run();

        // The endpoint goes first because it was built on the front's listener and callPool. The
        // front goes after the pools' shutdown because it was given framePool and openPool.
        endpoint.reset();
        openPool.shutdown();
        framePool.shutdown();
        callPool.shutdown();
        front.reset();
        loop.removeFd(signals.get());
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "bus daemon: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bus daemon: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace ovtest
