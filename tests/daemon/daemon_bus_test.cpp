// The daemon's two ways out that the bus decides: a bus on which it cannot
// serve (its name is another daemon's) and a bus that goes away under it.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test.h"
#include "private_system_bus.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

// The request takes the ids in decimal and the reply prints them as four hex digits: 1276 is
// 0x04fc and 23041 is 0x5a01.
const std::string kOpen = "call OpenDevice 1276 23041 DMN00002";  // 04fc:5a01 with a serial of this suite
const std::string kOpened = "reply OpenDevice \"04fc:5a01:DMN00002\"";
// Only the start of the line: the text after the colon varies, so the test matches this as a
// prefix.
const std::string kCannotServe = "[DeviceHelperDaemon] Cannot serve on the bus: ";

using DaemonBusTest = DaemonTest;

TEST_F(DaemonBusTest, ASecondDaemonCannotServeOnTheSameBusAndLeavesTheFirstUnharmed)
{
    DaemonProcess& first = startDaemon();
    ovtest::ChildProcess& c = client();
    ASSERT_TRUE(waitUntilServing(c, 20s));

    DaemonProcess::Options options;
    // A console file and a log directory of its own keep the second daemon's output apart from the
    // first's, so the checks below read only its lines.
    options.console = directory() / "second-console";
    DaemonProcess second(OV_DAEMON_EXECUTABLE, directory() / "second-logs", options);
    const std::optional<int> status = second.waitExit(20s);
    ASSERT_TRUE(status) << "the second daemon still runs";
    EXPECT_EQ(*status, 1) << second.stderrLog();
    const std::vector<std::string> lines = linesOf(second.mainLog());
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 matches only at the start of the message. Exactly one such line may
    // appear, so a repeated report fails too.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return messageOf(line).rfind(kCannotServe, 0) == 0; }),
              1)
        << second.mainLog();
    // Even with status 1 the last line is the usual exit message.
    EXPECT_EQ(messageOf(lines.back()), kExiting);

    // The first still serves its name, and stops in order.
    EXPECT_EQ(c.ask("call GetVersion", 10s), "reply GetVersion \"1.1.0.2\"");
    expectOrderlyStop(first, SIGTERM, 15s);
}

TEST_F(DaemonBusTest, ALostBusEndsTheDaemonInOrderWithNothingLeftInDevShm)
{
    ovtest::CameraSpec spec;
    spec.serial = "DMN00002";
    addCamera(spec);
    // A bus of this test's own, killed under a streaming daemon.
    auto bus = std::make_unique<ovtest::PrivateSystemBus>();
    const std::string onBus = "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address();
    DaemonProcess::Options options;
    options.set = {onBus};
    DaemonProcess& daemon = startDaemon(options);
    // Client and daemon need the same address; otherwise the client would look for the daemon on
    // another bus.
    ovtest::ChildProcess& c = client(kClientUid, {onBus});
    ASSERT_TRUE(waitUntilServing(c, 20s));
    ASSERT_EQ(c.ask(kOpen, 20s), kOpened);
    const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->rfind("reply StartStreaming true ", 0), 0u) << *started;
    const std::vector<std::string> names = quotedStrings(*started);
    ASSERT_EQ(names.size(), 3u) << *started;
    // The reply quotes the shared memory's name first, then two semaphores' names. glibc keeps a
    // named semaphore in /dev/shm with "sem." before its name.
    const std::vector<fs::path> objects = {fs::path("/dev/shm") / names[0], fs::path("/dev/shm") / ("sem." + names[1]),
                                           fs::path("/dev/shm") / ("sem." + names[2])};
    // Without this check a wrongly built path would pass the absence check at the end.
    for (const fs::path& object : objects) {
        ASSERT_TRUE(fs::exists(object)) << object;
    }

    // SIGKILL cannot be caught, so the bus gets no chance to shut down in order.
    ASSERT_EQ(::kill(bus->pid(), SIGKILL), 0);
    const std::optional<int> status = daemon.waitExit(15s);
    ASSERT_TRUE(status) << "the daemon still runs without its bus";
    // Unlike the name conflict above, losing the bus while serving ends with status 0.
    EXPECT_EQ(*status, 0) << daemon.stderrLog();
    const std::vector<std::string> lines = linesOf(daemon.mainLog());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(messageOf(lines.back()), kExiting) << daemon.mainLog();
    EXPECT_NE(daemon.stderrLog().find("[BusConnection] lost the system bus"), std::string::npos);
    // Such objects outlive their process until they are unlinked, so their absence shows more than
    // that the daemon ended.
    for (const fs::path& object : objects) {
        EXPECT_FALSE(fs::exists(object)) << object;
    }
    bus.reset();
}

}  // namespace
}  // namespace daemon_test
