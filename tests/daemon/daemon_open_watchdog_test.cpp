// A camera open that hangs ends the daemon: the camera holds every standard
// descriptor request, so looking the camera up by its serial never finishes,
// and the open watchdog logs its critical line and ends the process with
// status 1. The service manager's restart is played by starting the daemon
// again on the same log directory: the next client is served and, the camera
// plugged in again, opens it.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOpenHanging = "call OpenDevice 1276 23041 HANG1";
const std::string kTimedOut = "[openDevice] open pipeline timed out after 12s for 04fc:5a01:HANG1; terminating "
                              "wedged helper for launchd recovery";

using DaemonOpenWatchdogTest = DaemonTest;

TEST_F(DaemonOpenWatchdogTest, AHangingOpenEndsTheDaemonWithStatusOneAndARestartedDaemonServes)
{
    ovtest::CameraSpec spec;
    spec.serial = "HANG1";
    const ovtest::CameraHandle camera = addCamera(spec);
    ovtest::ControlMatch getDescriptor;
    getDescriptor.request = 0x06;
    vcam().setFault(camera.name, ovtest::Fault::stallControl(0ms, getDescriptor));  // held until cleared

    DaemonProcess& first = startDaemon();
    ovtest::ChildProcess& opener = client();
    ASSERT_TRUE(waitUntilServing(opener, 20s));
    const auto asked = Clock::now();
    opener.writeLine(kOpenHanging);
    const std::optional<int> status = first.waitExit(20s);
    const auto ended = Clock::now();
    ASSERT_TRUE(status) << "the daemon still runs 20 s after the open began\n" << first.mainLog();
    EXPECT_EQ(*status, 1) << first.mainLog();
    EXPECT_GE(ended - asked, 12s);
    EXPECT_LE(ended - asked, 15s);

    // The critical line is the last one: nothing of the shutdown ran.
    const std::vector<std::string> lines = linesOf(first.mainLog());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(messageOf(lines.back()), kTimedOut) << first.mainLog();
    EXPECT_NE(lines.back().find("] [critical] ["), std::string::npos) << lines.back();
    EXPECT_EQ(first.mainLog().find(kExiting), std::string::npos);
    // The client learns of it as a failed call.
    const std::optional<std::string> reply = opener.readLine(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("error OpenDevice ", 0), 0u) << *reply;

    // The camera that hung is plugged in again (the emulator keeps requests
    // of a process that ended while they were held, so the same device would
    // stay busy). The restart: a new process with its own start-up lines,
    // appended to the same log, serves the next client.
    vcam().remove(camera.name);
    addCamera(spec);
    DaemonProcess& second = startDaemon();
    ovtest::ChildProcess& next = client();
    EXPECT_EQ(waitUntilServing(next, 20s), "reply GetVersion \"1.1.0.2\"");
    const std::optional<std::string> devices = next.ask("call EnumerateDevices", 10s);
    ASSERT_TRUE(devices) << second.stderrLog();
    EXPECT_EQ(devices->rfind("reply EnumerateDevices ", 0), 0u) << *devices;
    EXPECT_NE(devices->find("HANG1"), std::string::npos) << *devices;
    EXPECT_EQ(next.ask(kOpenHanging, 20s), "reply OpenDevice \"04fc:5a01:HANG1\"");
    EXPECT_EQ(next.ask("call CloseDevice @", 10s), "sent CloseDevice");
    // Both runs in one log, in order: the first one's start and end, the
    // second one's start.
    const std::vector<std::string> all = linesOf(second.mainLog());
    const auto at = [&](const std::string& text) {
        return std::find_if(all.begin(), all.end(), [&](const std::string& l) { return messageOf(l) == text; }) -
               all.begin();
    };
    const auto firstStart = at(kStartingUp + std::to_string(first.pid()) + ")");
    const auto timedOut = at(kTimedOut);
    const auto secondStart = at(kStartingUp + std::to_string(second.pid()) + ")");
    EXPECT_LT(firstStart, timedOut);
    EXPECT_LT(timedOut, secondStart);
    EXPECT_LT(secondStart, static_cast<std::ptrdiff_t>(all.size()));
    expectOrderlyStop(second, SIGTERM, 10s);
}

}  // namespace
}  // namespace daemon_test
