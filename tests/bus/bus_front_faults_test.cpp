// Camera faults met through the bus: a client calls the daemon (real front,
// real device service) while the emulated camera misbehaves during an open,
// the stream negotiation, streaming, a control request or a close. Each call
// returns within its bound with its failure (or recovered) value, another
// client is answered meanwhile, and the camera opens again afterwards.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus_camera_test.h"
#include "common/vcam_types.h"
#include "support/log_capture.h"

namespace {

using namespace bus_camera_test;
using ovtest::Fault;
using std::chrono::milliseconds;

constexpr uid_t kClientUid = 65534;
constexpr uid_t kObserverUid = 1;
// A call of another client while the camera misbehaves.
constexpr auto kServedWithin = 1s;
// A stop, a close or a call after them, once the fault is over.
constexpr auto kEndWithin = 5s;

const std::string kStart = "call StartStreaming @ 640 480 30 7";
const std::string kStarted = "reply StartStreaming true ";
const std::string kNotStarted = "reply StartStreaming false \"\" \"\" \"\"";
const std::string kStop = "call StopStreaming @";
const std::string kStopped = "reply StopStreaming";
const std::string kClose = "call CloseDevice @";
const std::string kQuery = "call QueryDeviceLease";
const std::string kQueried = "reply QueryDeviceLease ";
const std::string kNotOpened = "reply OpenDevice \"\"";
// The frame channel of the camera's stream: segment and two semaphores.
const std::vector<std::string> kChannelPaths = {"/dev/shm/cap_shm_04fc_5a01_VCAM0001",
                                                "/dev/shm/sem.cap_sn_04fc_5a01_VCAM0001",
                                                "/dev/shm/sem.cap_se_04fc_5a01_VCAM0001"};

// What shows that the camera's fault was taken, beside the call's outcome.
enum class Shows {
    Nothing,  // the log line or the unplug of the row shows it
    HeldControl,  // the emulator held a control request while the call ran
    HeldSetInterface,  // the emulator held a SETINTERFACE ioctl of the call
    FlaggedFrames,  // the emulator's frame log has frames with the row's flag
    NoFrames,  // the camera sent at most the frame under way once the fault was set
};

// Where the camera is when the fault is set.
enum class Stage {
    Plugged,  // attached and closed: the call is the open
    Opened,  // opened, not streaming
    Streaming,  // streaming, read by the client
};

struct FaultCase {
    const char* name;
    Stage stage;
    Fault fault;
    std::string call;
    std::string expected;  // the reply, or its beginning when it ends with a space
    milliseconds bound;  // from the call to its reply
    // Streaming faults: the frames the stream still delivers once the fault
    // is cleared (the pipeline was not wedged by the bad frames).
    bool framesAfterClearing = false;
    bool unplugs = false;  // the fault takes the camera away
    std::optional<Fault> alongWith = std::nullopt;  // a second fault, set with the first
    std::string logs = {};  // a fragment of a line the device service logs on the fault's path
    // The failed call leaves the session without its camera handle: starts
    // fail until the client closes the camera and opens it again.
    bool handleLost = false;
    Shows shows = Shows::Nothing;
    bool ovtest::FrameRecord::*flag = nullptr;  // Shows::FlaggedFrames
};

bool matches(const std::string& reply, const std::string& expected)
{
    return !expected.empty() && expected.back() == ' ' ? reply.rfind(expected, 0) == 0 : reply == expected;
}

ovtest::ControlMatch requestOf(uint8_t request)
{
    ovtest::ControlMatch match;
    match.request = request;
    return match;
}

ovtest::ControlMatch unitControl(uint8_t request, uint8_t unit, uint8_t selector)
{
    ovtest::ControlMatch match = requestOf(request);
    match.unit = unit;
    match.selector = selector;
    return match;
}

constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetDescriptor = 0x06;

const std::vector<FaultCase> kCases = {
    // Open: the string descriptors come late, the open still finds the camera.
    FaultCase{"SlowDescriptorsDuringOpen", Stage::Plugged, Fault::stallControl(500ms, requestOf(kGetDescriptor), 2),
              kOpen, kOpened, 5s, false, false, std::nullopt, "", false, Shows::HeldControl},
    // Negotiation and start: the commit is refused for good (the start
    // recovers the USB handle once, then fails) or once (it recovers).
    FaultCase{"CommitRefused", Stage::Opened, Fault::refuseCommit(), kStart, kNotStarted, 10s, false, false,
              std::nullopt, "[startStreaming] uvc_start_streaming failed after recovery: "},
    FaultCase{"FirstCommitStalls", Stage::Opened, Fault::failStreamStarts(1, ovtest::StartFailure::Stall), kStart,
              kStarted, 10s, false, false, std::nullopt, "[startStreaming] USB handle recovered successfully"},
    FaultCase{"SlowProbe", Stage::Opened, Fault::stallControl(300ms, requestOf(kGetCur), 2), kStart, kStarted, 10s,
              false, false, std::nullopt, "", false, Shows::HeldControl},
    // Streaming: a stream without data, transfers that never complete,
    // and frames the pipeline must drop; the stop ends them all.
    FaultCase{"StartWithoutData", Stage::Opened, Fault::failStreamStarts(1, ovtest::StartFailure::NoData), kStart,
              kStarted, 10s, false, false, std::nullopt, "", false, Shows::NoFrames},
    FaultCase{"TransfersNeverComplete", Stage::Streaming, Fault::neverCompleteUrbs(), kStop, kStopped, 5s, false, false,
              std::nullopt, "", false, Shows::NoFrames},
    FaultCase{"PayloadErrors", Stage::Streaming, Fault::payloadError(0), kQuery, kQueried, 3s, true, false,
              std::nullopt, "", false, Shows::FlaggedFrames, &ovtest::FrameRecord::error},
    FaultCase{"TruncatedFrames", Stage::Streaming, Fault::truncateFrame(0), kQuery, kQueried, 3s, true, false,
              std::nullopt, "", false, Shows::FlaggedFrames, &ovtest::FrameRecord::truncated},
    FaultCase{"FramesWithoutEnd", Stage::Streaming, Fault::dropEndOfFrame(0), kQuery, kQueried, 3s, true, false,
              std::nullopt, "", false, Shows::FlaggedFrames, &ovtest::FrameRecord::missingEndOfFrame},
    FaultCase{"CorruptJpeg", Stage::Streaming, Fault::corruptJpeg(0), kQuery, kQueried, 3s, true, false, std::nullopt,
              "", false, Shows::FlaggedFrames, &ovtest::FrameRecord::corrupt},
    // The camera goes inside the third frame of the stream just started.
    FaultCase{"UnpluggedMidStream", Stage::Opened, Fault::unplugMidStream(2), kStart, kStarted, 10s, false, true},
    // Controls: the camera holds the request until it times out.
    FaultCase{"GetControlHeld", Stage::Opened, Fault::stallControl(0ms, unitControl(kGetCur, 1, 3)),
              "call GetDeviceControl @ 1 3 2 129", "reply GetDeviceControl false ", 7s, false, false, std::nullopt, "",
              false, Shows::HeldControl},
    FaultCase{"SetControlHeld", Stage::Opened, Fault::stallControl(0ms, unitControl(kSetCur, 1, 13)),
              "call SetDeviceControl @ 1 13 a55a465601", "reply SetDeviceControl false", 7s, false, false, std::nullopt,
              "", false, Shows::HeldControl},
    // Close: of a stream whose transfers never complete, and with a slow
    // interface reset (the stop's return to alternate setting 0).
    FaultCase{"CloseWhileTransfersHang", Stage::Streaming, Fault::neverCompleteUrbs(), kClose, "", 5s, false, false,
              std::nullopt, "", false, Shows::NoFrames},
    FaultCase{"CloseWithSlowInterfaceReset", Stage::Streaming, Fault::stallSetInterface(1000ms, 1), kClose, "", 5s,
              false, false, std::nullopt, "", false, Shows::HeldSetInterface},
    // The start's commit stalls and the recovery's re-open cannot claim the
    // camera: the one claim of the first start goes through, later ones are
    // refused (as when another program took the camera meanwhile).
    FaultCase{"RecoveryReopenRefused", Stage::Opened, Fault::failStreamStarts(1, ovtest::StartFailure::Stall), kStart,
              kNotStarted, 10s, false, false, Fault::refuseClaim(1),
              "[startStreaming] uvc_open failed during recovery: ", true},
    // Another program holds the camera: the open fails at once, and works
    // once the camera is free (the test's end opens it for another account).
    FaultCase{"ClaimRefusedAtOpen", Stage::Plugged, Fault::refuseClaim(), kOpen, kNotOpened, 5s, false, false,
              std::nullopt, "[openDevice] uvc_open failed: err=-6"},
};

// The most control requests the emulator holds at once while it runs, read
// on a thread of its own.
class HeldControlsWatch {
public:
    HeldControlsWatch(ovtest::VirtualCamera& vcam, std::string camera)
        : thread_([this, &vcam, camera = std::move(camera)] {
              while (!done_.load()) {
                  most_.store(std::max(most_.load(), vcam.stats(camera).controlsHeld));
                  std::this_thread::sleep_for(2ms);
              }
          })
    {
    }
    ~HeldControlsWatch() { stop(); }
    HeldControlsWatch(const HeldControlsWatch&) = delete;
    HeldControlsWatch& operator=(const HeldControlsWatch&) = delete;

    uint32_t stop()
    {
        done_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        return most_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<uint32_t> most_{0};
    std::thread thread_;
};

// Names of the camera's frame channel still in /dev/shm.
std::vector<std::string> channelLeft()
{
    std::vector<std::string> left;
    for (const std::string& path : kChannelPaths) {
        if (::access(path.c_str(), F_OK) == 0) {
            left.push_back(path);
        }
    }
    return left;
}

class BusFrontFaultsTest : public BusCameraTest {
protected:
    void SetUp() override
    {
        BusCameraTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        camera_ = addCamera();
        user_ = &client(kClientUid);
        observer_ = &client(kObserverUid);
    }

    // One case. The camera stays open between cases, since an open after a
    // close waits for the closed camera's library context to be released:
    // a case whose fault closes it or takes it away leaves the next case (or
    // the test's end) to show that the camera opens again.
    void run(const FaultCase& c);

    // Before the daemon: its device service takes the default logger when made.
    test_support::LogCapture serviceLog_;
    ovtest::CameraHandle camera_;
    ChildProcess* user_ = nullptr;
    ChildProcess* observer_ = nullptr;
    bool opened_ = false;
};

TEST_F(BusFrontFaultsTest, EveryCallEndsInTimeAndTheDaemonServesOn)
{
    for (const FaultCase& c : kCases) {
        // Every row shows that its fault was taken.
        ASSERT_TRUE(c.shows != Shows::Nothing || !c.logs.empty() || c.unplugs) << c.name;
        ASSERT_EQ(c.shows == Shows::FlaggedFrames, c.flag != nullptr) << c.name;
    }
    for (const FaultCase& c : kCases) {
        SCOPED_TRACE(c.name);
        run(c);
        if (HasFatalFailure()) {
            return;
        }
    }
    ChildProcess& other = client(kObserverUid);
    if (opened_) {
        EXPECT_EQ(user_->ask(kClose, 10s), "sent CloseDevice");
        EXPECT_EQ(user_->ask("call GetVersion", 10s), "reply GetVersion \"1.1.0.2\"");  // the close has run
    }
    EXPECT_EQ(other.ask(kOpen, 20s), kOpened);
    EXPECT_EQ(other.ask(kClose, 10s), "sent CloseDevice");
}

void BusFrontFaultsTest::run(const FaultCase& c)
{
    ChildProcess& user = *user_;
    if (c.stage == Stage::Plugged && opened_) {
        ASSERT_EQ(user.ask(kClose, 10s), "sent CloseDevice");
        opened_ = false;
    }
    if (c.stage != Stage::Plugged && !opened_) {
        ASSERT_EQ(user.ask(kOpen, 20s), kOpened);
        opened_ = true;
    }
    if (c.stage == Stage::Streaming) {
        const std::optional<std::string> started = user.ask(kStart, 20s);
        ASSERT_TRUE(started);
        ASSERT_TRUE(matches(*started, kStarted)) << *started;
        ASSERT_EQ(user.ask("read", 5s), "reading");
        ASSERT_GE(count(user.ask("taken 2 10000", 15s), "got="), 2) << "the stream delivers before the fault";
    }

    vcam().setFault(camera_.name, c.fault);
    if (c.alongWith) {
        vcam().setFault(camera_.name, *c.alongWith);
    }
    vcam().clearFrameLog(camera_.name);  // what the camera sends from now on, but for a frame under way
    const std::size_t loggedBefore = c.logs.empty() ? 0 : serviceLog_.count(c.logs);
    if (c.stage == Stage::Streaming) {
        std::this_thread::sleep_for(300ms);  // frames of the faulty kind go by
    }
    const uint32_t setInterfacesHeldBefore = vcam().stats(camera_.name).setInterfacesHeld;
    std::optional<HeldControlsWatch> held;
    if (c.shows == Shows::HeldControl) {
        held.emplace(vcam(), camera_.name);
    }
    const auto called = Clock::now();
    user.writeLine(c.call);
    if (c.call == kClose) {
        // No reply to a close: a later call of the same client runs after it.
        ASSERT_EQ(user.readLine(5s), "sent CloseDevice");
        user.writeLine("call GetVersion");
    }
    // Another client is served while the call is under way.
    const auto asked = Clock::now();
    EXPECT_EQ(observer_->ask("call GetVersion", 10s), "reply GetVersion \"1.1.0.2\"");
    EXPECT_LT(Clock::now() - asked, kServedWithin);
    const std::optional<std::string> reply = user.readLine(c.bound + 10s);
    const auto took = Clock::now() - called;
    const uint32_t mostHeld = held ? held->stop() : 0;
    ASSERT_TRUE(reply) << "no reply within " << (c.bound + 10s).count() << " ms";
    EXPECT_TRUE(matches(*reply, c.call == kClose ? "reply GetVersion \"1.1.0.2\"" : c.expected)) << *reply;
    EXPECT_LT(took, c.bound) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    if (c.call == kOpen) {
        opened_ = *reply == kOpened;
    }
    if (!c.logs.empty()) {
        EXPECT_GT(serviceLog_.count(c.logs), loggedBefore)
            << "the fault did not take its path: no \"" << c.logs << "\"";
    }
    if (*reply == kNotStarted) {
        EXPECT_EQ(channelLeft(), std::vector<std::string>{}) << "a failed start leaves no channel";
    }
    switch (c.shows) {
    case Shows::Nothing:
        break;
    case Shows::HeldControl:
        EXPECT_GT(mostHeld, 0u) << "the camera held no control request during the call";
        break;
    case Shows::HeldSetInterface:
        EXPECT_EQ(vcam().stats(camera_.name).setInterfacesHeld, setInterfacesHeldBefore + 1)
            << "the camera held no SETINTERFACE ioctl during the call";
        break;
    case Shows::FlaggedFrames: {
        const std::vector<ovtest::FrameRecord> frames = vcam().frameLog(camera_.name);
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.*c.flag; }))
            << "none of the " << frames.size() << " frames the camera sent had the fault";
        break;
    }
    case Shows::NoFrames:
        // Without the fault a stream sends a frame every 33 ms.
        EXPECT_FALSE(ovtest::waitUntil([&] { return vcam().frameLog(camera_.name).size() > 1; }, 1s))
            << "the camera sent " << vcam().frameLog(camera_.name).size() << " frames";
        break;
    }

    if (c.unplugs) {
        ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().cameras().empty(); }, 10s)) << "the camera stayed";
    } else {
        vcam().clearFaults(camera_.name);
    }
    if (c.call == kOpen && !opened_) {
        ASSERT_EQ(user.ask(kOpen, 20s), kOpened) << "the camera opens once the fault is over";
        opened_ = true;
    }
    if (c.handleLost) {
        EXPECT_EQ(user.ask(kStart, 10s), kNotStarted) << "a session without its handle";
        ASSERT_EQ(user.ask(kClose, 10s), "sent CloseDevice");
        ASSERT_EQ(user.ask(kOpen, 20s), kOpened);
        const std::optional<std::string> started = user.ask(kStart, 20s);
        ASSERT_TRUE(started);
        ASSERT_TRUE(matches(*started, kStarted)) << *started;
        ASSERT_EQ(user.ask("read", 5s), "reading");
        EXPECT_GE(count(user.ask("taken 2 10000", 15s), "got="), 2) << "the camera opened again streams";
    }
    if (c.framesAfterClearing) {
        const std::optional<std::string> before = user.ask("taken 0 0", 5s);
        ASSERT_TRUE(before);
        const int pictures = count(before, "pictures=");
        const int taken = count(before, "got=");
        ASSERT_GE(pictures, 0) << *before;
        ASSERT_GE(taken, 0) << *before;
        const std::optional<std::string> after = user.ask("taken " + std::to_string(taken + 3) + " 10000", 15s);
        ASSERT_TRUE(after);
        EXPECT_GE(count(after, "pictures="), pictures + 3) << *after;
    }

    // Whatever the fault left behind, the stop ends in time, and so does
    // the close of a camera that went away.
    std::vector<std::pair<std::string, std::string>> endSteps = {{kStop, kStopped}};
    if (c.unplugs || c.call == kClose) {
        endSteps.push_back({kClose, "sent CloseDevice"});
        endSteps.push_back({"call GetVersion", "reply GetVersion \"1.1.0.2\""});  // the close has run
        opened_ = false;
    }
    for (const auto& [command, expected] : endSteps) {
        const auto stepStarted = Clock::now();
        EXPECT_EQ(user.ask(command, 10s), expected);
        EXPECT_LT(Clock::now() - stepStarted, kEndWithin) << command;
    }
    EXPECT_EQ(channelLeft(), std::vector<std::string>{}) << "the stop leaves no channel";
    ASSERT_EQ(user.ask("unread", 5s), "unread");
    if (c.unplugs) {
        camera_ = addCamera();
    }
}

}  // namespace
