// The daemon's executable and polkit's authority (the tests' mock on the
// suite's bus): without an authority the installed daemon refuses every open
// (it fails closed) and opens again once polkit is back; a stop while a check
// waits for polkit does not wait for that check.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_test.h"
#include "mock_polkit_authority.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

const std::string kOpen = "call OpenDevice 1276 23041 DMN00003";
const std::string kOpened = "reply OpenDevice \"04fc:5a01:DMN00003\"";

ovtest::CameraSpec camera()
{
    ovtest::CameraSpec spec;
    spec.serial = "DMN00003";
    return spec;
}

using DaemonPolkitTest = DaemonTest;

TEST_F(DaemonPolkitTest, WithoutPolkitTheDaemonRefusesEveryOpen)
{
    addCamera(camera());
    polkit().stop();
    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& c = client();
    ASSERT_TRUE(waitUntilServing(c, 20s));

    EXPECT_EQ(c.ask(kOpen, 20s), "reply OpenDevice \"\"");
    EXPECT_NE(daemon.stderrLog().find("[XPCService] openDevice rejected: uid 65534 is not authorized for "
                                      "com.orvel.device-helper.use-camera (polkit cannot be asked: "
                                      "org.freedesktop.DBus.Error.ServiceUnknown"),
              std::string::npos)
        << daemon.stderrLog();
    EXPECT_EQ(c.ask("call QueryDeviceLease", 10s), "reply QueryDeviceLease \"{}\"");

    // polkit is asked at every open, so its return is enough.
    polkit().start();
    EXPECT_EQ(c.ask(kOpen, 20s), kOpened);
    EXPECT_EQ(c.ask("call CloseDevice @", 10s), "sent CloseDevice");
    expectOrderlyStop(daemon, SIGTERM, 20s);
}

TEST_F(DaemonPolkitTest, AStopDoesNotWaitForAPendingCheck)
{
    addCamera(camera());
    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& c = client();
    ASSERT_TRUE(waitUntilServing(c, 20s));
    const std::size_t checks = polkit().callLog("CheckAuthorization").size();
    polkit().setHanging(true);
    c.writeLine(kOpen);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (polkit().callLog("CheckAuthorization").size() == checks && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(polkit().callLog("CheckAuthorization").size(), checks + 1) << "the open did not ask polkit";

    // The check would wait 20 s for polkit; the stop refuses it at once.
    expectOrderlyStop(daemon, SIGTERM, 5s);
    polkit().setHanging(false);
}

}  // namespace
}  // namespace daemon_test
