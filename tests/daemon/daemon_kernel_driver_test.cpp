// The kernel driver the daemon takes from a camera goes back to it. The
// camera here has a kernel driver on each of its three interfaces (control,
// streaming, and a second streaming interface the daemon never uses), and
// the daemon streams from it before letting it go in one of the ways a
// camera is released: a close, ResetAllSessions, the end of the client's
// connection (killed while streaming), an open whose claim is refused after
// the detach, an unplug. Afterwards the drivers it detached are bound again
// (as many binds as unbinds, no CONNECT needed twice), the third interface
// was never touched, and after an unplug nothing was attempted on the gone
// camera. A camera whose drivers were unbound before the daemon came stays
// without them.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

const std::string kSerial = "KDR00001";
const std::string kDeviceId = "04fc:5a01:" + kSerial;
const std::string kOpen = "call OpenDevice 1276 23041 " + kSerial;
const std::string kOpened = "reply OpenDevice \"" + kDeviceId + "\"";
// What the daemon would log had it tried to give a driver back and failed
// (as it would on a camera that is gone).
const std::string kGiveBackFailed = "[uvc interfaces] Could not give interface";
constexpr uint32_t kAllInterfaces = 0b111;

enum class Release { Close, ResetAllSessions, ClientKilled, ClaimRefusedAtOpen };

struct ReleaseCase {
    const char* name;
    Release release;
    bool driversBound;  // the drivers are bound when the camera comes
    uint32_t bound;  // kernelDriverBound afterwards
    uint32_t unbinds;  // and binds: each one detached is given back once
    uint32_t connectRequests;
};

void PrintTo(const ReleaseCase& c, std::ostream* os)
{
    *os << c.name;
}

const ReleaseCase kReleaseCases[] = {
    // Streaming first: the control interface goes at the open, the streaming
    // interface at the stream's start.
    {"Close", Release::Close, true, kAllInterfaces, 2, 2},
    {"ResetAllSessions", Release::ResetAllSessions, true, kAllInterfaces, 2, 2},
    {"ClientKilledWhileStreaming", Release::ClientKilled, true, kAllInterfaces, 2, 2},
    // The control interface's driver, detached for the claim, comes back at
    // once when the claim is refused.
    {"OpenWhoseClaimIsRefused", Release::ClaimRefusedAtOpen, true, kAllInterfaces, 1, 1},
    // An administrator unbound the drivers: the daemon binds none of them.
    {"DriversUnboundBeforehand", Release::Close, false, 0, 0, 0},
};

ovtest::CameraSpec cameraWithDrivers(bool bound)
{
    ovtest::CameraSpec spec;
    spec.serial = kSerial;
    spec.secondInterfaceFormats = ovtest::CameraSpec::defaultFormats();
    spec.kernelDriverInterfaces = {0, 1, 2};
    spec.kernelDriverBound = bound;
    return spec;
}

class DaemonKernelDriverTest : public DaemonTest, public ::testing::WithParamInterface<ReleaseCase> {
protected:
    // Opens the camera and streams from it with `c` until frames arrive.
    static void openAndStream(ovtest::ChildProcess& c)
    {
        ASSERT_EQ(c.ask(kOpen, 20s), kOpened);
        const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
        ASSERT_TRUE(started && started->rfind("reply StartStreaming true ", 0) == 0) << started.value_or("");
        ASSERT_EQ(c.ask("read", 10s), "reading");
        const std::optional<std::string> taken = c.ask("taken 3 10000", 15s);
        ASSERT_TRUE(taken);
        ASSERT_GE(std::stoi(field(*taken, "got=")), 3) << *taken;
    }

    // Waits until the camera's drivers are back as `c` expects.
    bool waitForDrivers(const std::string& camera, const ReleaseCase& c)
    {
        return ovtest::waitUntil(
            [&] {
                const ovtest::CameraStats s = vcam().stats(camera);
                return s.kernelDriverBound == c.bound && s.driverBinds == c.unbinds;
            },
            15s);
    }
};

TEST_P(DaemonKernelDriverTest, TheDriversItDetachedAreBoundAgain)
{
    const ReleaseCase& c = GetParam();
    const ovtest::CameraHandle camera = addCamera(cameraWithDrivers(c.driversBound));
    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& user = client();
    ASSERT_TRUE(waitUntilServing(user, 20s));

    switch (c.release) {
    case Release::Close:
        openAndStream(user);
        EXPECT_EQ(vcam().stats(camera.name).kernelDriverBound, c.driversBound ? 0b100u : 0u)
            << "the daemon holds both interfaces it uses";
        EXPECT_EQ(user.ask("call CloseDevice @", 10s), "sent CloseDevice");
        EXPECT_EQ(user.ask("call GetVersion", 10s), "reply GetVersion \"1.1.0.2\"");  // the close has run
        break;
    case Release::ResetAllSessions:
        openAndStream(user);
        EXPECT_EQ(user.ask("call ResetAllSessions", 20s), "reply ResetAllSessions");
        break;
    case Release::ClientKilled:
        openAndStream(user);
        user.signal(SIGKILL);
        break;
    case Release::ClaimRefusedAtOpen:
        vcam().setFault(camera.name, ovtest::Fault::refuseClaim());
        EXPECT_EQ(user.ask(kOpen, 20s), "reply OpenDevice \"\"");
        break;
    }

    EXPECT_TRUE(waitForDrivers(camera.name, c)) << "drivers bound: " << vcam().stats(camera.name).kernelDriverBound;
    const ovtest::CameraStats s = vcam().stats(camera.name);
    EXPECT_EQ(s.kernelDriverBound, c.bound);
    EXPECT_EQ(s.driverUnbinds, c.unbinds);
    EXPECT_EQ(s.driverBinds, c.unbinds);
    EXPECT_EQ(s.driverConnectRequests, c.connectRequests) << "a CONNECT only for a driver the daemon detached";
    EXPECT_EQ(daemon.mainLog().find(kGiveBackFailed), std::string::npos) << daemon.mainLog();
    expectOrderlyStop(daemon, SIGTERM, 10s);
}

INSTANTIATE_TEST_SUITE_P(Releases, DaemonKernelDriverTest, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                             return std::string(info.param.name);
                         });

// Unplugged while streaming: the daemon closes the camera without trying to
// give anything back to the gone device, and the camera plugged in again has
// its drivers and gets them back after the daemon's next use.
TEST_F(DaemonKernelDriverTest, AfterAnUnplugNothingIsAttemptedAndTheReplugGetsItsDriversBack)
{
    const ovtest::CameraSpec spec = cameraWithDrivers(true);
    const ovtest::CameraHandle camera = addCamera(spec);
    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& user = client();
    ASSERT_TRUE(waitUntilServing(user, 20s));
    openAndStream(user);

    vcam().remove(camera.name);
    ASSERT_TRUE(daemon.waitForLog("[hotplug debounce] Confirmed USB removal for " + kDeviceId, 20s))
        << daemon.mainLog();
    // The client learns that its stream ended; the session is gone.
    EXPECT_EQ(user.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(daemon.mainLog().find(kGiveBackFailed), std::string::npos) << daemon.mainLog();

    const ovtest::CameraHandle replugged = addCamera(spec);
    EXPECT_EQ(vcam().stats(replugged.name).kernelDriverBound, kAllInterfaces);
    ASSERT_EQ(user.ask(kOpen, 20s), kOpened);
    EXPECT_EQ(vcam().stats(replugged.name).kernelDriverBound, 0b110u);
    EXPECT_EQ(user.ask("call CloseDevice @", 10s), "sent CloseDevice");
    EXPECT_EQ(user.ask("call GetVersion", 10s), "reply GetVersion \"1.1.0.2\"");
    const ovtest::CameraStats s = vcam().stats(replugged.name);
    EXPECT_EQ(s.kernelDriverBound, kAllInterfaces);
    EXPECT_EQ(s.driverUnbinds, 1u);
    EXPECT_EQ(s.driverBinds, 1u);
    EXPECT_EQ(daemon.mainLog().find(kGiveBackFailed), std::string::npos) << daemon.mainLog();
    expectOrderlyStop(daemon, SIGTERM, 10s);
}

}  // namespace
}  // namespace daemon_test
