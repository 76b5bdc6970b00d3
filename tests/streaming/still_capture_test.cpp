// Still images against an emulated camera: camera still pairs, size-based
// stills, raw captures, the File-validate write, and files made with the
// client's rights.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/vcam_types.h"
#include "support/still_name_planter.h"
#include "support/stream_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace streaming_test;
using device_helper::ClientIdentity;

// The five bytes the camera expects after each save, written out here so that
// a changed constant in the service fails the test.
const std::vector<uint8_t> kValidatePayload{0xA5, 0x5A, 0x46, 0x56, 0x01};

// Slow enough that a still frame is handled before the camera sends the next
// one, also under a sanitizer on a busy machine.
constexpr uint32_t kStillTestFps = 5;

class StillCaptureTest : public StreamingTest {
protected:
    void SetUp() override
    {
        // Reachable by any user, so that a client's rights are what decide.
        ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
    }

    // File-validate writes the camera accepted.
    size_t validations()
    {
        const auto log = vcam().setCurLog(camera.name);
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const ovtest::SetCurRecord& r) {
            return r.unit == ovtest::kValidateUnit && r.selector == ovtest::kValidateSelector &&
                   r.data == kValidatePayload;
        }));
    }

    // Hashes of the still frames the camera sent, in order.
    std::vector<ovtest::FrameRecord> sentStills()
    {
        std::vector<ovtest::FrameRecord> stills;
        for (const auto& frame : vcam().frameLog(camera.name)) {
            if (frame.still) {
                stills.push_back(frame);
            }
        }
        return stills;
    }

    // Asks the camera for a still until `done` holds: a still frame that
    // arrives while the streaming layer's callback thread is still busy with
    // the frame before it is replaced by the next one (as in libuvc), which a
    // sanitizer on a busy machine can make happen.
    bool requestStillUntil(const std::function<bool()>& done)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            vcam().requestStill(camera.name);
            if (ovtest::waitUntil(done, 4s)) {
                return true;
            }
        }
        return false;
    }

    static uint64_t hashOf(const std::string& path)
    {
        const std::vector<uint8_t> bytes = readFile(path);
        return ovtest::frameHash(bytes.data(), bytes.size());
    }

    vcamtest::TempDir dir;
};

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(StillCaptureTest, CameraStillPairsAreSavedAsOriginalAndLaserThenValidatedAndAnnounced)
{
    openCamera(smallCamera(kStillTestFps));
    service->setStillImageInStream(id, 640, 480, dir.str(), true);
    ASSERT_TRUE(start());
    for (int pair = 1; pair <= 2; ++pair) {
        // The streaming layer keeps still frames the callback thread has not
        // taken yet, so every requested pair arrives, however slow the machine.
        vcam().requestStillPair(camera.name);
        ASSERT_TRUE(log.waitFor("Pair accumulation: first frame received", static_cast<size_t>(pair))) << pair;
        ASSERT_TRUE(recorder.waitForStills(static_cast<size_t>(pair))) << pair;
    }
    service->stopStreaming(id);

    const std::vector<StillNotice> notices = recorder.stills();
    ASSERT_EQ(notices.size(), 2u);
    const std::vector<ovtest::FrameRecord> sent = sentStills();
    ASSERT_GE(sent.size(), 4u);
    for (size_t p = 0; p < 2; ++p) {
        // Stills 0 and 1 make pair 1, stills 2 and 3 pair 2.
        const StillNotice& notice = notices[p];
        EXPECT_EQ(notice.deviceId, kCameraId);
        EXPECT_EQ(notice.pairIndex, static_cast<int>(p) + 1);
        const std::string prefix = dir.str() + "/base_";
        ASSERT_EQ(notice.path.rfind(prefix, 0), 0u) << notice.path;
        const std::string stamp = notice.path.substr(prefix.size(), 17);
        EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
        EXPECT_EQ(notice.path, prefix + stamp + "_" + std::to_string(p + 1));
        // The larger JPEG (the still size) is the original, whichever came first.
        const ovtest::FrameRecord& first = sent[2 * p];
        const ovtest::FrameRecord& second = sent[2 * p + 1];
        const ovtest::FrameRecord& larger = first.size >= second.size ? first : second;
        const ovtest::FrameRecord& smaller = first.size >= second.size ? second : first;
        EXPECT_EQ(hashOf(notice.path + "_original.jpg"), larger.hash);
        EXPECT_EQ(hashOf(notice.path + "_laser.jpg"), smaller.hash);
    }
    EXPECT_EQ(listFiles(dir.str()).size(), 4u);
    EXPECT_EQ(validations(), 2u);
    EXPECT_EQ(log.count("[stillNotifyThread] Pair accumulation: first frame received ("), 2u);
    EXPECT_EQ(log.count("[stillNotifyThread] Pair saved: "), 2u);
    EXPECT_EQ(log.count("[stillNotifyThread] File-validate sent (pair), ret=5"), 2u);
    // Still frames never reach the video slot.
    for (const FrameNotice& frame : recorder.frames()) {
        EXPECT_EQ(frame.width, 640);
    }
}

TEST_F(StillCaptureTest, AFrameWiderThanTheStreamIsSavedAsASingleStill)
{
    openCamera(smallCamera(kStillTestFps));
    service->setStillImageInStream(id, 640, 480, dir.str() + "/new", false);
    ASSERT_TRUE(start());
    vcam().requestStill(camera.name);
    ASSERT_TRUE(recorder.waitForStills(1, 10s));
    service->stopStreaming(id);

    const StillNotice notice = recorder.stills().front();
    EXPECT_EQ(notice.pairIndex, 0);
    EXPECT_TRUE(endsWith(notice.path, "_0_original.jpg")) << notice.path;
    EXPECT_EQ(notice.path.rfind(dir.str() + "/new/base_", 0), 0u);
    ASSERT_EQ(sentStills().size(), 1u);
    EXPECT_EQ(hashOf(notice.path), sentStills().front().hash);
    EXPECT_EQ(log.count("[videoProcessThread] Still image detected: 2592x1944 > stream 640x480, routing to stillQueue"),
              1u);
    EXPECT_EQ(log.count("[stillNotifyThread] Saved still image: " + notice.path + " ("), 1u);
    EXPECT_EQ(log.count("[stillNotifyThread] File-validate sent (single), ret=5"), 1u);
    EXPECT_EQ(validations(), 1u);
}

TEST_F(StillCaptureTest, ARawCaptureWithoutStillModeGivesExactlyOneSingleStill)
{
    openCamera(smallCamera(kStillTestFps));
    ASSERT_TRUE(start());
    ASSERT_TRUE(recorder.waitForFrames(1, 10s));
    service->requestRawCapture(id);
    service->requestRawCapture(id);  // several requests before a frame count as one
    ASSERT_TRUE(recorder.waitForStills(1, 10s));
    const StillNotice notice = recorder.stills().front();
    // No save path was given: the name starts at the root.
    ASSERT_EQ(notice.path.rfind("/base_", 0), 0u) << notice.path;
    EXPECT_TRUE(endsWith(notice.path, "_0_original.jpg"));
    const uint64_t hash = hashOf(notice.path);
    ::unlink(notice.path.c_str());
    const auto sent = vcam().frameLog(camera.name);
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const ovtest::FrameRecord& f) { return f.hash == hash; }));
    std::this_thread::sleep_for(300ms);
    service->stopStreaming(id);
    EXPECT_EQ(recorder.stills().size(), 1u);
}

// Takes `name` as another account's (uid 1) empty file that anyone may
// write (0666), there to read what the daemon writes into it.
bool plantOthersFile(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const bool made = fd >= 0 && ::fchown(fd, 1, 1) == 0 && ::fchmod(fd, 0666) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return made;
}

// A still (or pair) saved while other files hold the names it would have
// had, in a directory like /tmp where anyone may make files and each owner
// keeps their own.
struct TakenNamesCase {
    bool pair;
    std::vector<std::string> plantedEndings;  // after "base_" + stamp
    std::string announcedEnding;
};

void PrintTo(const TakenNamesCase& c, std::ostream* os)
{
    *os << (c.pair ? "pair" : "single");
}

class StillNameTakenTest : public StillCaptureTest, public ::testing::WithParamInterface<TakenNamesCase> { };

TEST_P(StillNameTakenTest, GoesToTheNextFreeNameNeverIntoTheFileThere)
{
    const TakenNamesCase& c = GetParam();
    const ClientIdentity client{65534, 65534, {}};
    ASSERT_EQ(::chmod(dir.str().c_str(), 01777), 0);
    openCamera(smallCamera(kStillTestFps));
    service->setStillImageInStreamFor(client, id, 640, 480, dir.str(), c.pair);
    ASSERT_TRUE(start());
    test_support::StillNamePlanter planter(
        [&](const std::string& stamp) {
            std::vector<std::string> names;
            for (const std::string& ending : c.plantedEndings) {
                names.push_back(dir.str() + "/base_" + stamp + ending);
            }
            return names;
        },
        plantOthersFile);
    if (c.pair) {
        vcam().requestStillPair(camera.name);
    } else {
        vcam().requestStill(camera.name);
    }
    const bool announced = recorder.waitForStills(1, 10s);
    planter.stop();
    service->stopStreaming(id);
    ASSERT_FALSE(planter.failed());
    ASSERT_TRUE(announced);

    const StillNotice notice = recorder.stills().front();
    ASSERT_TRUE(endsWith(notice.path, c.announcedEnding)) << notice.path;
    const std::string stem = notice.path.substr(0, notice.path.size() - c.announcedEnding.size());
    // The name the still would have had was taken, and what was there stays
    // as its owner left it: empty.
    ASSERT_EQ(planter.planted().count(stem + c.plantedEndings.front()), 1u) << stem;
    for (const std::string& ending : c.plantedEndings) {
        if (planter.planted().count(stem + ending) != 0) {
            EXPECT_TRUE(readFile(stem + ending).empty()) << stem + ending;
        }
    }
    const std::vector<ovtest::FrameRecord> sent = sentStills();
    const std::vector<std::string> saved =
        c.pair ? std::vector<std::string>{notice.path + "_original.jpg", notice.path + "_laser.jpg"}
               : std::vector<std::string>{notice.path};
    ASSERT_EQ(sent.size(), saved.size());
    for (const std::string& path : saved) {
        uid_t uid = 0;
        gid_t gid = 0;
        ASSERT_TRUE(fileOwner(path, uid, gid)) << path;
        EXPECT_EQ(uid, client.uid) << path;
        const uint64_t hash = hashOf(path);
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const ovtest::FrameRecord& f) { return f.hash == hash; }))
            << path;
    }
    if (c.pair) {
        // The free half of the taken stem is not left behind.
        EXPECT_FALSE(std::filesystem::exists(stem + "_1_original.jpg"));
    }
}

// A single still is the session's still 0; the first pair of a session has
// index 1. One name of a pair taken moves both files: the client finds the
// two by one stem.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StillNameTakenTest,
    ::testing::Values(TakenNamesCase{false, {"_0_original.jpg", "_1_original.jpg"}, "_0-1_original.jpg"},
                      TakenNamesCase{true, {"_1_laser.jpg", "_2_laser.jpg"}, "_1-1"}),
    [](const ::testing::TestParamInfo<TakenNamesCase>& info) {
        return std::string(info.param.pair ? "Pair" : "Single");
    });

TEST_F(StillCaptureTest, StillFilesAndTheirDirectoryAreMadeWithTheClientsRights)
{
    openCamera(smallCamera(kStillTestFps));
    const ClientIdentity client{65534, 65534, {}};
    // Like /tmp: anyone may make a directory here.
    ASSERT_EQ(::chmod(dir.str().c_str(), 01777), 0);
    const std::string own = dir.str() + "/client";
    service->setStillImageInStreamFor(client, id, 640, 480, own, false);
    ASSERT_TRUE(start());
    ASSERT_TRUE(requestStillUntil([&] { return !recorder.stills().empty(); }));
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(fileOwner(own, uid, gid));
    EXPECT_EQ(uid, client.uid);
    ASSERT_TRUE(fileOwner(recorder.stills().front().path, uid, gid));
    EXPECT_EQ(uid, client.uid);
    EXPECT_EQ(gid, client.gid);

    // A directory the client cannot write into: no file, an error line, no
    // File-validate and no announcement.
    const std::string daemonOnly = dir.str() + "/daemon-only";
    ASSERT_EQ(::mkdir(daemonOnly.c_str(), 0755), 0);
    const size_t validated = validations();
    service->setStillImageInStreamFor(client, id, 640, 480, daemonOnly, false);
    ASSERT_TRUE(requestStillUntil([&] { return log.count("[stillNotifyThread] Failed to save still image: ") >= 1; }));
    EXPECT_GE(log.count("[stillNotifyThread] Failed to save still image: " + daemonOnly + "/base_"), 1u);
    EXPECT_TRUE(listFiles(daemonOnly).empty());
    EXPECT_EQ(recorder.stills().size(), 1u);
    EXPECT_EQ(validations(), validated);
}

TEST_F(StillCaptureTest, APendingPairHalfSurvivesAStopAndPairsWithTheNextStreamsStill)
{
    openCamera(smallCamera(kStillTestFps));
    service->setStillImageInStream(id, 640, 480, dir.str(), true);
    ASSERT_TRUE(start());
    vcam().requestStill(camera.name);  // one still-flagged frame: half a pair
    ASSERT_TRUE(ovtest::waitUntil([&] { return log.count("Pair accumulation: first frame received") == 1; }, 10s));
    service->stopStreaming(id);
    EXPECT_TRUE(recorder.stills().empty());

    ASSERT_TRUE(start());
    vcam().requestStill(camera.name);
    ASSERT_TRUE(recorder.waitForStills(1, 10s));
    EXPECT_EQ(recorder.stills().front().pairIndex, 1);
    const auto sent = sentStills();
    ASSERT_EQ(sent.size(), 2u);
    const std::string base = recorder.stills().front().path;
    EXPECT_EQ(hashOf(base + "_original.jpg"), sent[0].size >= sent[1].size ? sent[0].hash : sent[1].hash);
}

TEST_F(StillCaptureTest, AStillThatCannotBeWrittenCompletelyIsRemovedAndNotAnnounced)
{
    openCamera(smallCamera(kStillTestFps));
    service->setStillImageInStream(id, 640, 480, dir.str(), false);
    ASSERT_TRUE(start());
    // Files of this process may not grow past 1 KiB: the write of the still fails.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previousLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    rlimit small = previousLimit;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    vcam().requestStill(camera.name);
    const bool failed =
        ovtest::waitUntil([&] { return log.count("[stillNotifyThread] Failed to save still image: ") == 1; }, 10s);
    ::setrlimit(RLIMIT_FSIZE, &previousLimit);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(listFiles(dir.str()).empty());
    EXPECT_TRUE(recorder.stills().empty());
    EXPECT_EQ(validations(), 0u);
}

}  // namespace
