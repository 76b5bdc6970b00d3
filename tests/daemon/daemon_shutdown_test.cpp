// The daemon's end while calls still need its main loop.
//
// Starting the hot-plug monitor attaches it on the main loop and waits for
// the loop to do so. Such a call that reaches the loop after the loop has
// stopped (SIGTERM, or the bus gone) must not hold up the shutdown, which
// waits for every call to end: the daemon still ends with status 0 and
// "Exiting." last, and leaves no stream's shared memory behind. To make that
// moment certain rather than likely, the daemon runs under a tracer that
// holds its main thread while the stop arrives and the call reaches the loop.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/vcam_types.h"
#include "daemon_test.h"
#include "private_system_bus.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

const std::string kOpen = "call OpenDevice 1276 23041 DMN00003";  // 04fc:5a01 with a serial of this suite
const std::string kOpened = "reply OpenDevice \"04fc:5a01:DMN00003\"";
const std::string kMonitorStarting = "[startHotplugMonitor] Starting IOKit USB hotplug monitor...";

// How many lines of `log` contain `text`.
std::size_t countOf(const std::string& log, const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

// Waits until the daemon's main log holds `text` `n` times.
bool waitForCount(const DaemonProcess& daemon, const std::string& text, std::size_t n,
                  std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countOf(daemon.mainLog(), text) < n) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A private system bus of the test's own, one the test may kill.
std::unique_ptr<ovtest::PrivateSystemBus> ownBus()
{
    return std::make_unique<ovtest::PrivateSystemBus>();
}

enum class Stop { Sigterm, BusLost };

class DaemonStopWithCallsWaitingTest : public DaemonTest, public ::testing::WithParamInterface<Stop> { };

TEST_P(DaemonStopWithCallsWaitingTest, EndsInOrderWithinFiveSeconds)
{
    // The bus-lost case kills a bus of its own; the other uses the suite's.
    std::unique_ptr<ovtest::PrivateSystemBus> bus;
    std::vector<std::string> environment;
    if (GetParam() == Stop::BusLost) {
        bus = ownBus();
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus->address());
    }
    ovtest::CameraSpec spec;
    spec.serial = "DMN00003";
    const ovtest::CameraHandle camera = addCamera(spec);
    DaemonProcess::Options options;
    options.traced = true;
    options.set = environment;
    DaemonProcess& daemon = startDaemon(options);
    ovtest::ChildProcess& c = client(kClientUid, environment);
    ASSERT_TRUE(waitUntilServing(c, 20s));

    // A stream whose shared memory the shutdown must take away; its reader
    // stops, so the loop falls idle.
    ASSERT_EQ(c.ask(kOpen, 20s), kOpened);
    const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->rfind("reply StartStreaming true ", 0), 0u) << *started << "\n" << daemon.stderrLog();
    const std::vector<std::string> names = quotedStrings(*started);
    ASSERT_EQ(names.size(), 3u) << *started;
    const std::vector<fs::path> objects = {fs::path("/dev/shm") / names[0], fs::path("/dev/shm") / ("sem." + names[1]),
                                           fs::path("/dev/shm") / ("sem." + names[2])};
    ASSERT_EQ(c.ask("read", 5s), "reading");
    const std::optional<std::string> taken = c.ask("taken 3 10000", 15s);
    ASSERT_TRUE(taken);
    ASSERT_GE(std::stoi(field(*taken, "got=")), 3) << *taken;
    ASSERT_EQ(c.ask("unread", 5s), "unread");

    // The monitor runs since the start-up; stopped, its next start attaches
    // on the loop again.
    ASSERT_EQ(c.ask("call StopHotplugMonitor", 10s), "sent StopHotplugMonitor");
    ASSERT_TRUE(daemon.waitForLog("[stopHotplugMonitor] IOKit USB hotplug monitor stopped", 10s));
    ASSERT_EQ(countOf(daemon.mainLog(), kMonitorStarting), 1u);

    // A control read the camera holds keeps the connection's next call, the
    // monitor's start, waiting behind it. The introspection is answered on
    // the loop after both calls have reached the daemon.
    ovtest::ControlMatch buttonRead;
    buttonRead.request = 0x81;  // GET_CUR
    buttonRead.unit = 1;
    buttonRead.selector = 3;
    vcam().setFault(camera.name, ovtest::Fault::stallControl(0ms, buttonRead));
    ASSERT_EQ(c.ask("send GetDeviceControl @ 1 3 8 0x81", 5s), "sent GetDeviceControl");
    ASSERT_EQ(c.ask("send StartHotplugMonitor", 5s), "sent StartHotplugMonitor");
    ASSERT_EQ(c.ask("introspect", 5s), "introspected");

    // With the loop held, the stop comes first and the start then asks the
    // loop to attach the monitor.
    ASSERT_TRUE(daemon.holdMainThread(5s));
    if (GetParam() == Stop::BusLost) {
        ASSERT_EQ(::kill(bus->pid(), SIGKILL), 0);
    } else {
        daemon.signal(SIGTERM);
    }
    vcam().clearFaults(camera.name);
    EXPECT_TRUE(waitForCount(daemon, kMonitorStarting, 2, 10s)) << daemon.mainLog();
    daemon.releaseMainThread();

    const std::optional<int> status = daemon.waitExit(5s);
    ASSERT_TRUE(status) << "still running 5 s after the stop\n" << daemon.mainLog();
    EXPECT_EQ(*status, 0) << daemon.stderrLog();
    const std::vector<std::string> lines = linesOf(daemon.mainLog());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(messageOf(lines.back()), kExiting) << daemon.mainLog();
    for (const fs::path& object : objects) {
        EXPECT_FALSE(fs::exists(object)) << object;
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, DaemonStopWithCallsWaitingTest, ::testing::Values(Stop::Sigterm, Stop::BusLost),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                             return std::string(info.param == Stop::Sigterm ? "Sigterm" : "BusLost");
                         });

}  // namespace
}  // namespace daemon_test
