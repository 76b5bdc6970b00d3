// A client's whole session with the daemon's executable, all over the bus:
// list the cameras, open one, ask its resolutions, stream (reading the
// pictures from the shared-memory channel as a client library does, and the
// frame notices), receive a still pair the camera sends, stop, close, and the
// lease is free again. Then the daemon ends in order.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

const std::string kDeviceId = "04fc:5a01:DMN00002";

struct Step {
    std::string command;
    std::string expected;  // the reply; "X*": begins with X; "*X*": contains X
};

// Runs the steps with client `c`; the line each step got.
std::vector<std::string> runSteps(ovtest::ChildProcess& c, const std::vector<Step>& steps)
{
    std::vector<std::string> got;
    for (const Step& step : steps) {
        const std::optional<std::string> line = c.ask(step.command, 20s);
        got.push_back(line.value_or("(nothing)"));
        const std::string& reply = got.back();
        const std::string& want = step.expected;
        if (want.size() >= 2 && want.front() == '*' && want.back() == '*') {
            EXPECT_NE(reply.find(want.substr(1, want.size() - 2)), std::string::npos)
                << step.command << " -> " << reply;
        } else if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(reply.rfind(want.substr(0, want.size() - 1), 0), 0u) << step.command << " -> " << reply;
        } else {
            EXPECT_EQ(reply, want) << step.command;
        }
    }
    return got;
}

using DaemonSessionTest = DaemonTest;

TEST_F(DaemonSessionTest, AClientListsOpensStreamsGetsAStillPairAndClosesOverTheBus)
{
    ovtest::CameraSpec spec;
    spec.serial = "DMN00002";
    const ovtest::CameraHandle camera = addCamera(spec);
    // Stills are written with the client's rights, into a directory it owns.
    const fs::path stills = directory() / "stills";
    fs::create_directory(stills);
    ASSERT_EQ(::chown(stills.c_str(), kClientUid, kClientUid), 0);

    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& c = client();
    ASSERT_TRUE(waitUntilServing(c, 20s));
    runSteps(c, {
                    {"call EnumerateDevices", "*DMN00002*"},
                    {"call OpenDevice 1276 23041 DMN00002", "reply OpenDevice \"" + kDeviceId + "\""},
                    {"call GetSupportedResolutions @", "*640*"},
                    {"call SetStillImageInStream @ 640 480 " + stills.string() + " true", "sent SetStillImageInStream"},
                    {"call StartStreaming @ 640 480 30 7", "reply StartStreaming true *"},
                    {"read", "reading"},
                });
    const std::optional<std::string> taken = c.ask("taken 5 10000", 15s);
    ASSERT_TRUE(taken);
    const int got = std::stoi(field(*taken, "got="));
    EXPECT_GE(got, 5) << *taken;
    EXPECT_EQ(field(*taken, "pictures="), std::to_string(got)) << *taken;  // a 640x480 picture in each
    const std::optional<std::string> frames = c.ask("frames 5 10000", 15s);
    ASSERT_TRUE(frames);
    EXPECT_EQ(field(*frames, "in-order="), "1") << *frames;
    EXPECT_EQ(field(*frames, "device="), "\"" + kDeviceId + "\"") << *frames;

    // The camera sends a still pair; the daemon saves both pictures and
    // tells the client.
    vcam().requestStillPair(camera.name);
    const std::optional<std::string> still = c.ask("stills 1 10000", 15s);
    ASSERT_TRUE(still);
    const std::vector<std::string> notices = quotedStrings(*still);
    ASSERT_EQ(notices.size(), 1u) << *still;
    const std::string prefix = kDeviceId + " 1 " + stills.string() + "/base_";
    ASSERT_EQ(notices[0].rfind(prefix, 0), 0u) << notices[0];
    const std::string base = notices[0].substr(kDeviceId.size() + 3);
    for (const char* suffix : {"_original.jpg", "_laser.jpg"}) {
        EXPECT_GT(fs::file_size(base + suffix), 0u) << base << suffix;
    }

    runSteps(c, {
                    {"unread", "unread"},
                    {"call StopStreaming @", "reply StopStreaming"},
                    {"call CloseDevice @", "sent CloseDevice"},
                    {"call GetVersion", "reply GetVersion \"1.1.0.2\""},  // the close has run
                    {"call QueryDeviceLease", "reply QueryDeviceLease \"{}\""},
                });
    expectOrderlyStop(daemon, SIGTERM, 10s);
}

}  // namespace
}  // namespace daemon_test
