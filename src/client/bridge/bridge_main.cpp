// orvel-camera-bridge: the device helper's cameras as PipeWire cameras, for
// every application of the desktop (browsers through the camera portal,
// OBS, recorders), each camera shared by any number of them. Run per
// desktop user (systemd user unit orvel-camera-bridge.service), or by hand.
//
// Start-up, on the main thread (the control thread):
//   1. SIGTERM and SIGINT blocked, read from a signalfd on the loop;
//   2. the log (the journal, and standard error when that is not the
//      journal already);
//   3. the connection to the user's PipeWire (no PipeWire: status 1);
//   4. the connection to the device helper on the system bus (no system
//      bus: status 1);
//   5. the watch of the daemon's bus name (a restarted daemon is asked for
//      its messages again);
//   6. the bridge: the daemon's messages, its cameras and their nodes (a
//      daemon that does not answer yet is waited for; a daemon that refuses
//      this program: status 1);
//   7. the loop, with a tick a second, until a stop signal (status 0) or the
//      loss of PipeWire (status 1).
// Shutdown, in this order: the watch stops, the daemon's messages are no
// longer taken; the
// bridge stops every stream, closes the cameras (freeing the lease) and
// withdraws the nodes; then the bus connection and PipeWire's go.
//
// Options: --verbose (debug lines), --help, --version. The system bus is
// the one DBUS_SYSTEM_BUS_ADDRESS names, when set.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "bridge_log.h"
#include "camera_bridge.h"
#include "daemon_watch.h"
#include "orvel/device_helper_client.h"
#include "pipewire_session.h"
#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char* kVersion = OV_BRIDGE_VERSION;
constexpr const char* kUsage = "usage: orvel-camera-bridge [--verbose] [--help] [--version]\n";

struct Options {
    bool verbose = false;
};

std::optional<Options> parseOptions(int argc, char** argv, int& status)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            std::printf("%s\nPublishes the device helper's cameras as PipeWire cameras (media.class Video/Source,\n"
                        "media.role Camera), one node per camera, in BGR and MJPEG at the sizes the camera\n"
                        "lists. A camera is opened only while an application uses its node.\n"
                        "Logs to the journal as orvel-camera-bridge (journalctl --user -t orvel-camera-bridge).\n",
                        kUsage);
            status = 0;
            return std::nullopt;
        } else if (arg == "--version") {
            std::printf("orvel-camera-bridge %s\n", kVersion);
            status = 0;
            return std::nullopt;
        } else {
            std::fprintf(stderr, "orvel-camera-bridge: unknown option '%s'\n%s", arg.c_str(), kUsage);
            status = 2;
            return std::nullopt;
        }
    }
    return options;
}

// Blocks SIGTERM and SIGINT in this thread, and so in every thread started
// after it, and returns a signalfd that reads them.
ov::platform::UniqueFd blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return ov::platform::UniqueFd(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
}

ov::platform::UniqueFd everySecond()
{
    ov::platform::UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    const itimerspec period{{1, 0}, {1, 0}};
    if (timer && timerfd_settime(timer.get(), 0, &period, nullptr) != 0) {
        timer.reset();
    }
    return timer;
}

int runBridge(const Options& options)
{
    // Before any thread exists, so that only the signalfd sees the signals.
    const ov::platform::UniqueFd stopSignals = blockStopSignals();
    bridge::setupLogging(options.verbose);
    spdlog::info("[bridge] orvel-camera-bridge {} starting", kVersion);

    ov::platform::EventLoop loop;
    std::atomic<bool> pipewireLost{false};
    if (stopSignals) {
        loop.addFd(stopSignals.get(), POLLIN, [&](short) {
            signalfd_siginfo info{};
            if (::read(stopSignals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                spdlog::info("[bridge] signal {} received, stopping", info.ssi_signo);
            }
            loop.stop();
        });
    }

    std::unique_ptr<bridge::PipeWireSession> pipewire;
    try {
        pipewire = std::make_unique<bridge::PipeWireSession>(bridge::kLogIdentifier, [&](const std::string& why) {
            spdlog::error("[pipewire] the connection to PipeWire was lost ({}): stopping (the service manager "
                          "starts the bridge again with PipeWire)",
                          why);
            pipewireLost.store(true);
            loop.stop();
        });
    } catch (const std::exception& e) {
        spdlog::error("[pipewire] {}", e.what());
        return 1;
    }

    std::unique_ptr<orvel::DeviceHelperClient> client;
    try {
        client = std::make_unique<orvel::DeviceHelperClient>();
    } catch (const orvel::DeviceHelperError& e) {
        spdlog::error("[bridge] {}", e.what());
        return 1;
    }

    auto cameras = std::make_unique<bridge::CameraBridge>(loop, *client, *pipewire);
    client->setListener(cameras.get());
    std::unique_ptr<bridge::DaemonWatch> daemonWatch;
    try {
        daemonWatch = std::make_unique<bridge::DaemonWatch>(
            [&](bool running) { loop.post([&, running] { cameras->daemonChanged(running); }); });
    } catch (const std::exception& e) {
        spdlog::error("[bridge] {}: a restarted daemon is noticed only when a call fails", e.what());
    }
    cameras->start();

    const ov::platform::UniqueFd tick = everySecond();
    if (tick) {
        loop.addFd(tick.get(), POLLIN, [&](short) {
            std::uint64_t expirations = 0;
            (void)::read(tick.get(), &expirations, sizeof expirations);
            cameras->tick();
        });
    } else {
        spdlog::error("[bridge] no timer ({}): a busy lease and a restarted daemon are not noticed",
                      std::strerror(errno));
    }

    if (!cameras->refused()) {
        loop.run();
    }

    const bool refused = cameras->refused();
    daemonWatch.reset();
    client->setListener(nullptr);
    cameras.reset();
    if (tick) {
        loop.removeFd(tick.get());
    }
    if (stopSignals) {
        loop.removeFd(stopSignals.get());
    }
    client.reset();
    pipewire.reset();
    spdlog::info("[bridge] stopped");
    return refused || pipewireLost.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
    const std::optional<Options> options = parseOptions(argc, argv, status);
    if (!options) {
        return status;
    }
    return runBridge(*options);
}
