// The daemon's start-up and shutdown as a process: what a fresh log directory
// holds after the start, the order of the start-up lines, the hot-plug start
// failing without stopping the daemon, and the orderly end on SIGTERM and
// SIGINT, also with a client streaming at that moment.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

const std::string kOpen = "call OpenDevice 1276 23041 DMN00001";  // 04fc:5a01 with a serial of this suite
const std::string kOpened = "reply OpenDevice \"04fc:5a01:DMN00001\"";

// Where `text` first appears among the messages of `lines`, or lines.size().
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0)
{
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (messageOf(lines[i]).rfind(text, 0) == 0) {
            return i;
        }
    }
    return lines.size();
}

// Each of `texts` begins a message of `lines`, in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& texts)
{
    const std::vector<std::string> lines = linesOf(log);
    std::size_t from = 0;
    for (const std::string& text : texts) {
        const std::size_t at = indexOf(lines, text, from);
        ASSERT_LT(at, lines.size()) << "missing, or out of order: " << text << "\n" << log;
        from = at + 1;
    }
}

using DaemonStartupTest = DaemonTest;

TEST_F(DaemonStartupTest, AFreshLogDirectoryGetsItsFilesModesAndStartUpLinesBeforeTheBusIsServed)
{
    ASSERT_FALSE(fs::exists(logDir()));
    DaemonProcess::Options options;
    options.umask = 077;  // what makes the modes right is the daemon, not the umask
    DaemonProcess& daemon = startDaemon(options);
    EXPECT_EQ(waitUntilServing(client(), 20s), "reply GetVersion \"1.1.0.2\"");

    const struct {
        const char* path;
        int mode;
        fs::file_type type;
    } kEntries[] = {
        {"", 0755, fs::file_type::directory},
        {"crash_dumps", 0755, fs::file_type::directory},
        {"device_helper.log", 0644, fs::file_type::regular},
        {"device_helper_stdout.log", 0644, fs::file_type::regular},
        {"device_helper_stderr.log", 0644, fs::file_type::regular},
    };
    for (const auto& entry : kEntries) {
        const fs::path path = logDir() / entry.path;
        EXPECT_EQ(fs::symlink_status(path).type(), entry.type) << path;
        EXPECT_EQ(modeOf(path), entry.mode) << path;
    }
    EXPECT_FALSE(fs::exists(logDir() / ".crash_marker"));
    EXPECT_TRUE(fs::is_empty(logDir() / "crash_dumps"));

    // The two start-up lines open the main log; the start-up's steps follow
    // in order once the bus is served.
    const std::string log = daemon.mainLog();
    const std::vector<std::string> lines = linesOf(log);
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_EQ(messageOf(lines[0]), kStartingUp + std::to_string(daemon.pid()) + ")") << log;
    EXPECT_NE(lines[0].find("] [info] ["), std::string::npos) << lines[0];
    EXPECT_EQ(messageOf(lines[1]), kVersionLine) << log;
    expectInOrder(log,
                  {kStartingUp, kVersionLine, "[startHotplugMonitor] Starting IOKit USB hotplug monitor...",
                   "[startHotplugMonitor] IOKit USB hotplug monitor started successfully", kHotplugOk, kListening});
    // Every line goes to the standard error log as well.
    for (const std::string& line : {kStartingUp + std::to_string(daemon.pid()) + ")", kVersionLine, kListening}) {
        EXPECT_NE(daemon.stderrLog().find(line), std::string::npos) << line;
    }

    // The crash handler was set up after standard output went into its log
    // file: its lines are there, with this process's dump directory and pid.
    const std::string ready = kBreakpadReady + "\n   Dump directory: " + (logDir() / "crash_dumps").string() +
                              "\n   Process ID: " + std::to_string(daemon.pid()) + "\n";
    EXPECT_NE(daemon.stdoutLog().find(ready), std::string::npos) << daemon.stdoutLog();
    EXPECT_EQ(readText(directory() / "console").find(kBreakpadReady), std::string::npos);
}

// The udev monitor cannot start when the emulated udev the daemon's preload
// redirects to is unusable: its socket cannot be bound there.
struct UnusableUdevCase {
    const char* name;
    bool asFile;  // UMOCKDEV_DIR names a regular file; else nothing at all
};

void PrintTo(const UnusableUdevCase& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonHotplugFailureTest : public DaemonTest, public ::testing::WithParamInterface<UnusableUdevCase> { };

TEST_P(DaemonHotplugFailureTest, IsLoggedAndTheListenerStillServes)
{
    const fs::path testbed = directory() / "testbed";
    if (GetParam().asFile) {
        std::ofstream(testbed) << "not a directory\n";
    }
    DaemonProcess::Options options;
    options.set = {"UMOCKDEV_DIR=" + testbed.string()};
    DaemonProcess& daemon = startDaemon(options);
    EXPECT_EQ(waitUntilServing(client(), 20s), "reply GetVersion \"1.1.0.2\"");
    expectInOrder(daemon.mainLog(), {kVersionLine, "[startHotplugMonitor] Starting IOKit USB hotplug monitor...",
                                     "[startHotplugMonitor] IOServiceMatching failed", kHotplugFailed, kListening});
    EXPECT_EQ(daemon.mainLog().find("hotplug monitor started successfully"), std::string::npos);

    expectOrderlyStop(daemon, SIGTERM, 10s);
    // Nothing to stop: the monitor never ran.
    EXPECT_EQ(daemon.mainLog().find("[stopHotplugMonitor]"), std::string::npos) << daemon.mainLog();
}

INSTANTIATE_TEST_SUITE_P(Testbeds, DaemonHotplugFailureTest,
                         ::testing::Values(UnusableUdevCase{"Missing", false}, UnusableUdevCase{"AFile", true}),
                         [](const ::testing::TestParamInfo<UnusableUdevCase>& info) {
                             return std::string(info.param.name);
                         });

// Each stop signal ends the daemon through its shutdown, with status 0.
class DaemonStopSignalTest : public DaemonTest, public ::testing::WithParamInterface<int> { };

TEST_P(DaemonStopSignalTest, EndsTheDaemonInOrderWithStatusZero)
{
    const int signalNumber = GetParam();
    DaemonProcess& daemon = startDaemon();
    ASSERT_TRUE(waitUntilServing(client(), 20s));

    expectOrderlyStop(daemon, signalNumber, 10s);
    expectInOrder(daemon.mainLog(),
                  {kListening,
                   "[DeviceHelperDaemon] Signal " + std::to_string(signalNumber) + " received, shutting down",
                   "[stopHotplugMonitor] IOKit USB hotplug monitor stopped", kExiting});
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

TEST_F(DaemonStartupTest, AClientStreamingAtSigtermLeavesNoSharedMemoryBehind)
{
    ovtest::CameraSpec spec;
    spec.serial = "DMN00001";
    addCamera(spec);
    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& c = client();
    ASSERT_TRUE(waitUntilServing(c, 20s));
    ASSERT_EQ(c.ask(kOpen, 20s), kOpened);
    const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->rfind("reply StartStreaming true ", 0), 0u) << *started;
    ASSERT_EQ(c.ask("read", 5s), "reading");
    const std::optional<std::string> taken = c.ask("taken 3 10000", 15s);
    ASSERT_TRUE(taken);
    ASSERT_GE(std::stoi(field(*taken, "got=")), 3) << *taken;

    // The segment and its two semaphores, by the names the start gave.
    const std::vector<std::string> names = quotedStrings(*started);
    ASSERT_EQ(names.size(), 3u) << *started;
    const std::vector<fs::path> objects = {fs::path("/dev/shm") / names[0], fs::path("/dev/shm") / ("sem." + names[1]),
                                           fs::path("/dev/shm") / ("sem." + names[2])};
    for (const fs::path& object : objects) {
        EXPECT_TRUE(fs::exists(object)) << object;
    }

    expectOrderlyStop(daemon, SIGTERM, 15s);
    for (const fs::path& object : objects) {
        EXPECT_FALSE(fs::exists(object)) << object;
    }
    // The front logs to the standard error log, where the logger's lines go too.
    expectInOrder(daemon.stderrLog(),
                  {"[DeviceHelperDaemon] Signal 15 received, shutting down",
                   "[XPCService] cleanupOwnedSessions — closing 1 owned sessions",
                   "[XPCService] cleanupOwnedSessions — owned sessions closed",
                   "[stopHotplugMonitor] IOKit USB hotplug monitor stopped",
                   "[uvc context cleanup] Process shutdown left 1 contexts to OS cleanup", kExiting});
}

}  // namespace
}  // namespace daemon_test
