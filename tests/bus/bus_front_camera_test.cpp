// The front over the bus with emulated cameras (fixture: bus_camera_test.h). A
// streaming client reads its frame channel as a real one does: a decoded
// stream waits for the reader to take each frame.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_camera_test.h"

namespace {

using BusFrontCameraTest = bus_camera_test::BusCameraTest;
using namespace bus_camera_test;

// Follows one client from open to close. The client must be reading the frame channel before
// frames are counted, because the stream stops moving when its frames are not taken.
TEST_F(BusFrontCameraTest, FrameNoticesComeInOrderAsBgr24WithoutBytes)
{
    addCamera();
    ChildProcess& c = client(65534);
    EXPECT_EQ(c.ask(kOpen, 20s), kOpened);
    const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
    ASSERT_TRUE(started);
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test;
    // the strings after "true" are left unchecked.
    EXPECT_EQ(started->rfind("reply StartStreaming true ", 0), 0u) << *started;
    ASSERT_EQ(c.ask("read", 5s), "reading");
    const std::optional<std::string> frames = c.ask("frames 20 10000", 15s);
    ASSERT_TRUE(frames);
    EXPECT_GE(std::stoi(field(*frames, "got=")), 20) << *frames;
    EXPECT_EQ(field(*frames, "in-order="), "1") << *frames;
    EXPECT_EQ(field(*frames, "device="), "\"" + kDeviceId + "\"");
    EXPECT_EQ(field(*frames, "format="), "\"bgr24\"");
    // The notice only announces a frame and carries no picture data; the picture itself goes
    // through the frame channel.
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
    // SIGKILL cannot be caught, so the client sends neither a stop nor a close; the daemon has to
    // act on the lost connection alone.
    streaming.signal(SIGKILL);
    const std::optional<Clock::time_point> invalidated = logged(kInvalidated, 5s);
    ASSERT_TRUE(invalidated);
    // The 5s above is only how long the test looks for the line. The limit under test is this
    // difference, counted from just before the signal was sent.
    EXPECT_LT(*invalidated - killed, 1s);
    EXPECT_TRUE(logged("[XPCService] cleanupOwnedSessions — closing 1 owned sessions", 5s));
    EXPECT_TRUE(logged("[XPCService] cleanupOwnedSessions — owned sessions closed", 10s));

    // The lease is free and the camera closed: another user opens it.
    ChildProcess& next = client(1);
    // Asked before the open, since a successful open takes a lease of its own and would hide one
    // left behind by the dead client.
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
    // Kept as the baseline for the end of the test: "got=" goes on counting, so with 5 here the
    // later "frames +10" has to report at least 15.
    const int ownersFrames = count(owner.ask("frames 5 10000", 15s), "got=");
    ASSERT_GE(ownersFrames, 5);

    // A second connection of the same user takes the notices over, then dies.
    ChildProcess& joiner = client(65534);
    // The joiner never opened the camera, so it names the device by its id. The call is made to
    // move the notices to this connection; only the arrival of a reply is checked, not its value.
    ASSERT_TRUE(joiner.ask("call SetHardDetect " + kDeviceId + " false", 10s));
    ASSERT_GE(count(joiner.ask("frames 5 10000", 15s), "got="), 5);
    joiner.signal(SIGKILL);
    ASSERT_TRUE(logged(kInvalidated, 5s));
    // The joiner opened nothing, so its cleanup may drop its callback but must not close a
    // session; closing one here would end the owner's stream.
    EXPECT_TRUE(logged("[XPCService] cleanupOwnedSessions — no owned sessions, callback cleared", 5s));

    // The owner's stream went on: taking the notices back, it gets new frames.
    ASSERT_TRUE(owner.ask("call SetHardDetect @ false", 10s));
    const std::optional<std::string> more = owner.ask("frames +10 10000", 15s);
    ASSERT_TRUE(more);
    EXPECT_GE(count(more, "got="), ownersFrames + 10) << *more;
    EXPECT_EQ(field(*more, "in-order="), "1") << *more;
    const std::optional<std::string> lease = owner.ask("call QueryDeviceLease", 10s);
    ASSERT_TRUE(lease);
    // A freed lease is answered with "{}", which lacks this word, so finding it shows that the
    // owner's lease outlived the joiner.
    EXPECT_NE(lease->find("opened"), std::string::npos) << *lease;
    EXPECT_EQ(owner.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(owner.ask("call CloseDevice @", 10s), "sent CloseDevice");
}

// Runs a table of calls by three connections against one daemon. Two share a user and one does
// not, which separates what the lease grants to a connection from what is granted to the opener's
// user.
TEST_F(BusFrontCameraTest, TheLeaseAndTheOpenersUserDecideWhoMayActOnTheCamera)
{
    addCamera();
    ChildProcess& owner = client(65534);
    ChildProcess& sameUser = client(65534);
    ChildProcess& otherUser = client(1);
    // The client prints the JSON as a quoted string, hence the doubled escapes. The key holds the
    // USB ids in decimal: 1276:23041 is 04fc:5a01 in hexadecimal.
    const std::string lease = "reply QueryDeviceLease "
                              "\"{\\\"deviceKey\\\":\\\"1276:23041:VCAM0001\\\",\\\"transport\\\":\\\"xpc-libuvc\\\","
                              "\\\"state\\\":\\\"opened\\\"}\"";
    const std::string start = "call StartStreaming " + kDeviceId + " 640 480 30 7";
    const std::string refusedStart = "reply StartStreaming false \"\" \"\" \"\"";
    struct Step {
        ChildProcess& who;
        std::string command;
        std::string expected;  // the reply, or its beginning when it ends with "*"
        int frames = 0;  // "frames": the notices the client must have got
    };
    // The order matters: each step relies on the lease, stream and open camera left by those
    // before it, so a step added or moved changes what later ones should expect.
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
        {sameUser, "frames 3 10000", "frames got=*", 3},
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
        // "reply StartStreaming true *" is compared without its star, as a beginning. The check
        // for empty comes first because back() on an empty string is undefined.
        if (!step.expected.empty() && step.expected.back() == '*') {
            EXPECT_EQ(got->rfind(step.expected.substr(0, step.expected.size() - 1), 0), 0u)
                << "step " << i << ": " << step.command << " -> " << *got;
        } else {
            EXPECT_EQ(*got, step.expected) << "step " << i << ": " << step.command;
        }
        // The star leaves the number after "got=" unchecked, so it is compared here; steps that
        // keep the default 0 skip this.
        if (step.frames > 0) {
            EXPECT_GE(count(got, "got="), step.frames) << "step " << i << ": " << *got;
        }
    }
    EXPECT_TRUE(logged("[XPCService] Refusing startStreaming for a device another user opened: " + kDeviceId, 1s));
    // A close is answered "sent CloseDevice" whether it is obeyed or ignored, so the refusal shows
    // only in this line and in the later steps that still find the camera open.
    EXPECT_TRUE(logged("[XPCService] Ignoring closeDevice for a foreign session: " + kDeviceId, 1s));
}

// D-Bus strings must be valid UTF-8, so a serial read from a camera cannot always be passed on as
// it is. A readable camera is attached first for comparison.
TEST_F(BusFrontCameraTest, StringsThatAreNotUtf8ReachTheClientAsEmpty)
{
    ChildProcess& c = client(65534);
    ASSERT_EQ(c.ask("call StartHotplugMonitor", 10s), "reply StartHotplugMonitor true");
    // Registers this connection for the daemon's notices (the id is unknown).
    ASSERT_TRUE(c.ask("call SetHardDetect x false", 10s));

    ovtest::CameraSpec readable;
    addCamera(readable, "readable");
    // Waiting for the first arrival before attaching the second camera fixes the order of the list
    // checked below.
    ASSERT_EQ(c.ask("hotplug 1 10000", 15s), "hotplug \"VCAM0001\"");

    ovtest::CameraSpec unreadable;
    unreadable.productId = 0x5A02;
    // Five bytes: "VC", then 0xff and 0xfe, which never occur in UTF-8, and 0x80, which is valid
    // only after a lead byte.
    unreadable.serial = std::string("VC\xff\xfe\x80", 5);
    addCamera(unreadable, "unreadable");
    // The list keeps the earlier arrival, and the second camera is still announced, with an empty
    // serial instead of being left out.
    EXPECT_EQ(c.ask("hotplug 2 10000", 15s), "hotplug \"VCAM0001\" \"\"");
    EXPECT_TRUE(c.ask("call StopHotplugMonitor", 10s));
}

}  // namespace
