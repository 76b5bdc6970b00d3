// Who may use a camera, over the bus (fixture: bus_camera_test.h): the daemon
// asks polkit's authority (here the tests' mock on the private bus) before it
// opens a camera. An allowed client streams; a refused one is answered "",
// logged with its uid and the action, holds no lease and still lists and
// queries; with no authority on the bus the daemon refuses every open.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_camera_test.h"
#include "mock_polkit_authority.h"

namespace {

using namespace bus_camera_test;
using ovtest::MockPolkitAuthority;

const std::string kRefusedOpen = "reply OpenDevice \"\"";
const std::string kRefusalLine =
    "[XPCService] openDevice rejected: uid 65534 is not authorized for com.orvel.device-helper.use-camera (";

class BusFrontPolkitTest : public BusCameraTest {
protected:
    void TearDown() override
    {
        if (bus_ != nullptr && !polkit().running()) {
            polkit().start();
        }
        BusCameraTest::TearDown();
    }

    static MockPolkitAuthority& polkit() { return *bus_->polkit(); }
};

TEST_F(BusFrontPolkitTest, AnAllowedClientStreamsAndPolkitIsAskedAboutItsBusName)
{
    addCamera();
    ChildProcess& c = client(65534);
    const std::optional<std::string> ready = c.ask("ready", 10s);
    ASSERT_TRUE(ready);
    const std::string name = ready->substr(std::string("ready ").size());
    const std::size_t checksBefore = polkit().callLog("CheckAuthorization").size();

    ASSERT_EQ(c.ask(kOpen, 20s), kOpened);
    const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->rfind("reply StartStreaming true ", 0), 0u) << *started;
    ASSERT_EQ(c.ask("read", 5s), "reading");
    const std::optional<std::string> taken = c.ask("taken 5 10000", 15s);
    ASSERT_TRUE(taken);
    EXPECT_GE(std::stoi(field(*taken, "pictures=")), 5) << *taken;

    const std::vector<std::string> checks = polkit().callLog("CheckAuthorization");
    ASSERT_EQ(checks.size(), checksBefore + 1);
    EXPECT_NE(checks.back().find("'system-bus-name'"), std::string::npos) << checks.back();
    EXPECT_NE(checks.back().find("dbus.String('" + name + "', variant_level=1)"), std::string::npos)
        << name << " not the subject of " << checks.back();
    EXPECT_NE(checks.back().find("\"com.orvel.device-helper.use-camera\""), std::string::npos) << checks.back();
    EXPECT_EQ(c.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(c.ask("call CloseDevice @", 10s), "sent CloseDevice");
}

// A refusal by polkit and polkit out of reach meet the client alike: "",
// a log line with the uid, the action and why, no lease, no camera opened;
// the calls that need no camera answer as before.
TEST_F(BusFrontPolkitTest, ARefusedOpenIsAnsweredEmptyAndHoldsNothing)
{
    struct Case {
        const char* name;
        bool stopPolkit;
        const char* why;
    };
    addCamera();
    for (const Case& c :
         {Case{"refused by polkit", false, "polkit denies it)"},
          Case{"no polkit on the bus", true, "polkit cannot be asked: org.freedesktop.DBus.Error.ServiceUnknown: "}}) {
        SCOPED_TRACE(c.name);
        std::optional<MockPolkitAuthority::ScopedDenial> denial;
        if (c.stopPolkit) {
            polkit().stop();
        } else {
            denial.emplace(polkit());
        }
        ChildProcess& refused = client(65534);
        const std::size_t refusalsBefore = loggedCount(kRefusalLine + c.why);
        EXPECT_EQ(refused.ask("call GetVersion", 10s), "reply GetVersion \"1.1.0.2\"");
        const std::optional<std::string> devices = refused.ask("call EnumerateDevices", 10s);
        ASSERT_TRUE(devices);
        EXPECT_NE(devices->find("VCAM0001"), std::string::npos) << *devices;
        EXPECT_EQ(refused.ask(kOpen, 20s), kRefusedOpen);
        EXPECT_EQ(loggedCount(kRefusalLine + c.why), refusalsBefore + 1) << "no refusal line ending " << c.why;
        EXPECT_EQ(refused.ask("call QueryDeviceLease", 10s), "reply QueryDeviceLease \"{}\"");
        EXPECT_EQ(refused.ask("call StartStreaming " + kDeviceId + " 640 480 30 7", 10s)
                      ->rfind("reply StartStreaming false ", 0),
                  0u)
            << "the camera was opened";

        // Once polkit allows again, the camera and the lease are free for it.
        denial.reset();
        if (c.stopPolkit) {
            polkit().start();
        }
        EXPECT_EQ(refused.ask(kOpen, 20s), kOpened);
        EXPECT_EQ(refused.ask("call CloseDevice @", 10s), "sent CloseDevice");
        EXPECT_EQ(refused.ask("call QueryDeviceLease", 10s), "reply QueryDeviceLease \"{}\"");
    }
}

}  // namespace
