// The front over the bus with emulated cameras: the daemon (real front, real
// device service) runs in this test process under the camera emulator; its
// clients are processes of their own, installed where the daemon counts them
// as the maker's code, started without the emulator's preload (a client that
// runs with LD_PRELOAD is not hardened) and driven line by line. A streaming
// client reads its frame channel as a real one does: a decoded stream waits
// for the reader to take each frame.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "device_front_wiring.h"
#include "fixture/virtual_camera_test.h"
#include "in_process_daemon.h"
#include "installed_programs.h"
#include "platform/system_log.h"
#include "private_system_bus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovtest::ChildProcess;

const std::string kOpen = "call OpenDevice 1276 23041 VCAM0001";  // the default camera, 04fc:5a01
const std::string kDeviceId = "04fc:5a01:VCAM0001";
const std::string kOpened = "reply OpenDevice \"" + kDeviceId + "\"";
const std::string kInvalidated = "[DeviceHelperXpcListener] Client connection invalidated — cleaning up owned sessions";

// The value of `key` ("got=") in a line of the client, up to the next space.
std::string field(const std::string& line, const std::string& key)
{
    const std::size_t at = line.find(" " + key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + 1 + key.size();
    return line.substr(start, line.find(' ', start) - start);
}

class BusFrontCameraTest : public ovtest::VirtualCameraTest {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            return;
        }
        // The bus, like the clients, runs without the emulator's preload.
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string saved = preload != nullptr ? preload : "";
        unsetenv("LD_PRELOAD");
        bus_ = new ovtest::PrivateSystemBus();
        if (!saved.empty()) {
            setenv("LD_PRELOAD", saved.c_str(), 1);
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        installed_ = new ovtest::InstalledPrograms();
        clientProgram_ = installed_->install(OV_CLIENT_OWN);
    }
    static void TearDownTestSuite()
    {
        delete installed_;
        installed_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root";
        }
        log_ = std::make_unique<ov::platform::SystemLogObserver>([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(linesMutex_);
            lines_.push_back({std::string(line), Clock::now()});
        });
        daemon_ = std::make_unique<ovtest::InProcessDaemon>(ovtest::deviceFrontFactory(), OV_DAEMON_TEAM_ID);
    }

    void TearDown() override
    {
        clients_.clear();
        daemon_.reset();
        log_.reset();
        VirtualCameraTest::TearDown();
    }

    // A client process of account `uid`, reading its commands from the test.
    ChildProcess& client(uid_t uid)
    {
        std::vector<std::string> argv = {clientProgram_, "stdin"};
        if (uid != 0) {
            argv = ChildProcess::asAccount(uid, uid, argv);
        }
        clients_.push_back(std::make_unique<ChildProcess>(
            argv, std::vector<std::string>{"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"},
            std::vector<std::string>{}, true));
        return *clients_.back();
    }

    // When the daemon first logged a line starting with `prefix`, waiting up
    // to `timeout` for it.
    std::optional<Clock::time_point> logged(const std::string& prefix, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(linesMutex_);
                for (const auto& [line, when] : lines_) {
                    if (line.rfind(prefix, 0) == 0) {
                        return when;
                    }
                }
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    static ovtest::PrivateSystemBus* bus_;
    static ovtest::InstalledPrograms* installed_;
    static std::string clientProgram_;

private:
    std::unique_ptr<ov::platform::SystemLogObserver> log_;
    std::unique_ptr<ovtest::InProcessDaemon> daemon_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    std::mutex linesMutex_;  // guards lines_
    std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

ovtest::PrivateSystemBus* BusFrontCameraTest::bus_ = nullptr;
ovtest::InstalledPrograms* BusFrontCameraTest::installed_ = nullptr;
std::string BusFrontCameraTest::clientProgram_;

TEST_F(BusFrontCameraTest, FrameNoticesComeInOrderAsBgr24WithoutBytes)
{
    addCamera();
    ChildProcess& c = client(65534);
    EXPECT_EQ(c.ask(kOpen, 20s), kOpened);
    const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->rfind("reply StartStreaming true ", 0), 0u) << *started;
    ASSERT_EQ(c.ask("read", 5s), "reading");
    const std::optional<std::string> frames = c.ask("frames 20 10000", 15s);
    ASSERT_TRUE(frames);
    EXPECT_GE(std::stoi(field(*frames, "got=")), 20) << *frames;
    EXPECT_EQ(field(*frames, "in-order="), "1") << *frames;
    EXPECT_EQ(field(*frames, "device="), "\"" + kDeviceId + "\"");
    EXPECT_EQ(field(*frames, "format="), "\"bgr24\"");
    EXPECT_EQ(field(*frames, "bytes="), "0");
    EXPECT_EQ(field(*frames, "width="), "640");
    EXPECT_EQ(field(*frames, "height="), "480");
    EXPECT_EQ(c.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(c.ask("call CloseDevice @", 10s), "sent CloseDevice");
}

TEST_F(BusFrontCameraTest, AKilledStreamingClientLosesItsCameraAndLeaseWithinASecond)
{
    addCamera();
    ChildProcess& streaming = client(65534);
    ASSERT_EQ(streaming.ask(kOpen, 20s), kOpened);
    ASSERT_EQ(streaming.ask("call StartStreaming @ 640 480 30 7", 20s)->rfind("reply StartStreaming true ", 0), 0u);
    ASSERT_EQ(streaming.ask("read", 5s), "reading");
    ASSERT_GE(std::stoi(field(*streaming.ask("frames 5 10000", 15s), "got=")), 5);

    const auto killed = Clock::now();
    streaming.signal(SIGKILL);
    const std::optional<Clock::time_point> invalidated = logged(kInvalidated, 5s);
    ASSERT_TRUE(invalidated);
    EXPECT_LT(*invalidated - killed, 1s);
    EXPECT_TRUE(logged("[XPCService] cleanupOwnedSessions — closing 1 owned sessions", 5s));
    EXPECT_TRUE(logged("[XPCService] cleanupOwnedSessions — owned sessions closed", 10s));

    // The lease is free and the camera closed: another user opens it.
    ChildProcess& next = client(1);
    EXPECT_EQ(next.ask("call QueryDeviceLease", 10s), "reply QueryDeviceLease \"{}\"");
    EXPECT_EQ(next.ask(kOpen, 20s), kOpened);
    EXPECT_EQ(next.ask("call CloseDevice @", 10s), "sent CloseDevice");
}

TEST_F(BusFrontCameraTest, AStreamGoesOnWhenAClientThatJoinedItDies)
{
    addCamera();
    ChildProcess& owner = client(65534);
    ASSERT_EQ(owner.ask(kOpen, 20s), kOpened);
    ASSERT_EQ(owner.ask("call StartStreaming @ 640 480 30 7", 20s)->rfind("reply StartStreaming true ", 0), 0u);
    ASSERT_EQ(owner.ask("read", 5s), "reading");
    ASSERT_GE(std::stoi(field(*owner.ask("frames 5 10000", 15s), "got=")), 5);

    // A second connection of the same user takes the notices over, then dies.
    ChildProcess& joiner = client(65534);
    ASSERT_TRUE(joiner.ask("call SetHardDetect " + kDeviceId + " false", 10s));
    ASSERT_GE(std::stoi(field(*joiner.ask("frames 5 10000", 15s), "got=")), 5);
    joiner.signal(SIGKILL);
    ASSERT_TRUE(logged(kInvalidated, 5s));
    EXPECT_TRUE(logged("[XPCService] cleanupOwnedSessions — no owned sessions, callback cleared", 5s));

    // The owner's stream went on: taking the notices back, it gets new frames.
    ASSERT_TRUE(owner.ask("call SetHardDetect @ false", 10s));
    const std::optional<std::string> more = owner.ask("frames +10 10000", 15s);
    ASSERT_TRUE(more);
    EXPECT_EQ(field(*more, "in-order="), "1") << *more;
    const std::optional<std::string> lease = owner.ask("call QueryDeviceLease", 10s);
    ASSERT_TRUE(lease);
    EXPECT_NE(lease->find("opened"), std::string::npos) << *lease;
    EXPECT_EQ(owner.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(owner.ask("call CloseDevice @", 10s), "sent CloseDevice");
}

TEST_F(BusFrontCameraTest, TheLeaseAndTheOpenersUserDecideWhoMayActOnTheCamera)
{
    addCamera();
    ChildProcess& owner = client(65534);
    ChildProcess& sameUser = client(65534);
    ChildProcess& otherUser = client(1);
    const std::string lease = "reply QueryDeviceLease "
                              "\"{\\\"deviceKey\\\":\\\"1276:23041:VCAM0001\\\",\\\"transport\\\":\\\"xpc-libuvc\\\","
                              "\\\"state\\\":\\\"opened\\\"}\"";
    const std::string start = "call StartStreaming " + kDeviceId + " 640 480 30 7";
    const std::string refusedStart = "reply StartStreaming false \"\" \"\" \"\"";
    struct Step {
        ChildProcess& who;
        std::string command;
        std::string expected;  // the reply, or its beginning when it ends with "*"
    };
    const std::vector<Step> steps = {
        {owner, kOpen, kOpened},
        {otherUser, kOpen, "reply OpenDevice \"\""},  // the lease is taken
        {sameUser, kOpen, "reply OpenDevice \"\""},  // by a connection, not a user
        {otherUser, "call QueryDeviceLease", lease},  // anyone may ask
        {otherUser, start, refusedStart},  // another user's camera
        {otherUser, "call SetHardDetect " + kDeviceId + " true", "reply SetHardDetect false"},
        {otherUser, "call CloseDevice " + kDeviceId, "sent CloseDevice"},  // ignored
        {otherUser, "call ReleaseDeviceLease x", "reply ReleaseDeviceLease false"},
        {sameUser, start, "reply StartStreaming true *"},  // the opener's user may
        {sameUser, "read", "reading"},
        {sameUser, "frames 3 10000", "frames got=*"},
        {sameUser, "unread", "unread"},
        {sameUser, "call StopStreaming " + kDeviceId, "reply StopStreaming"},
        {owner, "call ReleaseDeviceLease x", "reply ReleaseDeviceLease false"},  // a device is open
        {owner, "call CloseDevice @", "sent CloseDevice"},
        {owner, "call GetVersion", "reply GetVersion \"1.1.0.2\""},  // the close has run
        {otherUser, "call QueryDeviceLease", "reply QueryDeviceLease \"{}\""},
        {otherUser, kOpen, kOpened},  // now free for anyone
        {owner, start, refusedStart},  // and it is the other user's camera
        {otherUser, "call CloseDevice @", "sent CloseDevice"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const std::optional<std::string> got = step.who.ask(step.command, 20s);
        ASSERT_TRUE(got) << "step " << i << ": " << step.command;
        if (!step.expected.empty() && step.expected.back() == '*') {
            EXPECT_EQ(got->rfind(step.expected.substr(0, step.expected.size() - 1), 0), 0u)
                << "step " << i << ": " << step.command << " -> " << *got;
        } else {
            EXPECT_EQ(*got, step.expected) << "step " << i << ": " << step.command;
        }
    }
    EXPECT_TRUE(logged("[XPCService] Refusing startStreaming for a device another user opened: " + kDeviceId, 1s));
    EXPECT_TRUE(logged("[XPCService] Ignoring closeDevice for a foreign session: " + kDeviceId, 1s));
}

TEST_F(BusFrontCameraTest, StringsThatAreNotUtf8ReachTheClientAsEmpty)
{
    ChildProcess& c = client(65534);
    ASSERT_EQ(c.ask("call StartHotplugMonitor", 10s), "reply StartHotplugMonitor true");
    // Registers this connection for the daemon's notices (the id is unknown).
    ASSERT_TRUE(c.ask("call SetHardDetect x false", 10s));

    ovtest::CameraSpec readable;
    addCamera(readable, "readable");
    ASSERT_EQ(c.ask("hotplug 1 10000", 15s), "hotplug \"VCAM0001\"");

    ovtest::CameraSpec unreadable;
    unreadable.productId = 0x5A02;
    unreadable.serial = std::string("VC\xff\xfe\x80", 5);
    addCamera(unreadable, "unreadable");
    EXPECT_EQ(c.ask("hotplug 2 10000", 15s), "hotplug \"VCAM0001\" \"\"");
    EXPECT_TRUE(c.ask("call StopHotplugMonitor", 10s));
}

}  // namespace
