// Stream start and stop against an emulated camera: channel names, sizes and
// owners, the mode checks, negotiation fallbacks, the USB handle recovery,
// restarts, the diagnostic file, overlapping calls and an unplug mid-stream.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device/uvc/uvc_stream.h"
#include "common/vcam_types.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"
#include "support/service_test_support.h"
#include "support/stream_fixture.h"

namespace {

using namespace streaming_test;
using device_helper::ButtonWatcher;
using device_helper::CameraSession;
using device_helper::ClientIdentity;
using device_helper::DeviceHelperServiceImpl;
using device_service_test::millisecondsSince;
using device_service_test::threadCount;

class StreamStartStopTest : public StreamingTest {};

// The position of the first log line containing `fragment`, or -1.
long lineIndex(const std::vector<std::string>& lines, const std::string& fragment)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(fragment) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

TEST(ChannelSuffixTest, ColonsAndDotsBecomeUnderscoresAndOnlyTheLastTwentyCharactersStay)
{
    struct Case {
        const char* id;
        const char* suffix;
    };
    const Case cases[] = {
        {"1234:abcd", "1234_abcd"},
        {"04fc:5a01:VCAM0001", "04fc_5a01_VCAM0001"},
        {"04fc:0001:SN.1.2", "04fc_0001_SN_1_2"},
        {"04fc:5a01:ABCDEFGHIJKLMNOP", "a01_ABCDEFGHIJKLMNOP"},  // 26 characters: the first 6 go
        {"04fc:5a01:ABCDEFGHIJKLMN.P", "a01_ABCDEFGHIJKLMN_P"},
        {"", ""},
        // Bytes a name cannot hold: '/', control bytes, DEL.
        {"04fc:0001:A/B", "04fc_0001_A_B"},
        {"04fc:0001:A\x01\tB\x1f\x7f", "04fc_0001_A__B__"},
        {"04fc:0001:\xc3\xa9-x", "04fc_0001_\xc3\xa9-x"},  // other bytes stay
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CameraSession::channelSuffix(c.id), c.suffix) << c.id;
    }
    const std::string withNul("04fc:0001:A\0B", 13);
    EXPECT_EQ(CameraSession::channelSuffix(withNul), "04fc_0001_A_B");
}

TEST_F(StreamStartStopTest, ACameraWhoseSerialHoldsASlashOrAControlByteStreams)
{
    ovtest::CameraSpec spec = smallCamera();
    spec.serial = "SN/1\x01";
    camera = addCamera(spec);
    id = service->openDevice(0x04FC, 0x5A01, "SN/1\x01");
    ASSERT_EQ(id, "04fc:5a01:SN/1\x01");
    service->setCallback(&recorder);

    ASSERT_TRUE(start());
    EXPECT_EQ(shmName, "cap_shm_04fc_5a01_SN_1_");
    EXPECT_EQ(semNotEmptyName, "cap_sn_04fc_5a01_SN_1_");
    EXPECT_EQ(semEmptyName, "cap_se_04fc_5a01_SN_1_");
    const ReaderResult read = runReader(shmName, semNotEmptyName, semEmptyName, 640, 480, 2, 5s);
    EXPECT_TRUE(read.opened) << read.errors;
    EXPECT_EQ(read.frames.size(), 2u) << read.errors;
    service->stopStreaming(id);
    EXPECT_FALSE(ov::binder::SharedMemory::isExist(shmName));
}

TEST_F(StreamStartStopTest, TheChannelIsSizedFromTheRequestAndStartsWithValuesZeroAndOne)
{
    openCamera();
    // No frame ever completes, so the semaphores keep their initial values.
    vcam().setFault(camera.name, ovtest::Fault::neverCompleteUrbs());
    struct Case {
        int width;
        int height;
        bool decodeFrame;
        uint64_t capacity;
    };
    const Case cases[] = {{1280, 720, true, 2764800}, {1280, 720, false, 2764840}, {640, 480, true, 921600}};
    for (const Case& c : cases) {
        ASSERT_TRUE(start(c.width, c.height, c.decodeFrame, !c.decodeFrame)) << c.capacity;
        EXPECT_EQ(shmName, "cap_shm_04fc_5a01_VCAM0001");
        EXPECT_EQ(semNotEmptyName, "cap_sn_04fc_5a01_VCAM0001");
        EXPECT_EQ(semEmptyName, "cap_se_04fc_5a01_VCAM0001");
        {
            ov::binder::SharedMemory segment(shmName, 0, false);
            EXPECT_EQ(segment.getSize(), c.capacity);
            ov::binder::Semaphore notEmpty(semNotEmptyName, 0, false);
            ov::binder::Semaphore empty(semEmptyName, 0, false);
            EXPECT_FALSE(notEmpty.try_wait());
            EXPECT_TRUE(empty.try_wait());
            EXPECT_FALSE(empty.try_wait());  // this reader now holds the slot...
        }
        service->stopStreaming(id);  // ...and a restart does not care
        EXPECT_FALSE(ov::binder::SharedMemory::isExist(shmName));
        EXPECT_FALSE(ov::binder::Semaphore::isExist(semNotEmptyName));
        EXPECT_FALSE(ov::binder::Semaphore::isExist(semEmptyName));
    }
    EXPECT_EQ(log.count("[startStreaming] Created shared memory: cap_shm_04fc_5a01_VCAM0001 size=2764840"), 1u);
    EXPECT_EQ(log.count("[startStreaming] Created semNotEmpty: cap_sn_04fc_5a01_VCAM0001 (initial=0)"), 3u);
    EXPECT_EQ(log.count("[startStreaming] Created semEmpty: cap_se_04fc_5a01_VCAM0001 (initial=1)"), 3u);

    // A stop logs its steps in order.
    const std::vector<std::string> lines = log.texts();
    const char* order[] = {"[stopStreaming] Called for device=",
                           "[stopStreaming] Posted semEmpty to unblock video processing thread",
                           "[stopStreaming] Calling uvc_stop_streaming for device=",
                           "[stopStreaming] uvc_stop_streaming done for device=",
                           "[stopStreaming] Video processing thread joined for ",
                           "[stopStreaming] Destroyed turbojpeg decompressor for ",
                           "[stopStreaming] Closed semNotEmpty for ",
                           "[stopStreaming] Closed semEmpty for ",
                           "[stopStreaming] Closed shared memory for ",
                           "[stopStreaming] Complete for device="};
    long previous = -1;
    for (const char* fragment : order) {
        const long at = lineIndex(lines, fragment);
        EXPECT_GT(at, previous) << fragment;
        previous = at;
    }
}

TEST_F(StreamStartStopTest, TheChannelBelongsToTheClientThatStartsTheStream)
{
    openCamera();
    const ClientIdentity client{65534, 65534, {}};
    ASSERT_TRUE(service->startStreamingFor(client, id, 640, 480, 30, 7, true, false, false, shmName,
                                           semNotEmptyName, semEmptyName));
    for (const std::string& path : {"/dev/shm/" + shmName, "/dev/shm/sem." + semNotEmptyName,
                                    "/dev/shm/sem." + semEmptyName}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, client.uid) << path;
        EXPECT_EQ(info.st_gid, client.gid) << path;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
}

TEST_F(StreamStartStopTest, RefusedStartsLeaveTheCallersNamesAndTheRunningStreamAlone)
{
    openCamera();
    shmName = semNotEmptyName = semEmptyName = "untouched";

    // Native passthrough needs MJPEG: checked before anything else, on the
    // argument itself (0 would otherwise negotiate as MJPEG).
    EXPECT_FALSE(start(640, 480, false, true, false, 0));
    EXPECT_FALSE(start(640, 480, false, true, false, 3));
    EXPECT_EQ(log.count("[startStreaming] Native passthrough only supports MJPEG, format=0"), 1u);
    EXPECT_EQ(log.count("[startStreaming] Native passthrough only supports MJPEG, format=3"), 1u);
    EXPECT_EQ(shmName, "untouched");
    EXPECT_FALSE(session().isStreaming());

    EXPECT_FALSE(service->startStreaming("04fc:5a01:NOPE", 640, 480, 30, 7, shmName, semNotEmptyName, semEmptyName));
    EXPECT_EQ(log.count("[startStreaming] Session not found or deviceHandle is null for: 04fc:5a01:NOPE"), 1u);
    EXPECT_EQ(shmName, "untouched");

    std::string shm, notEmpty, empty;
    ASSERT_TRUE(service->startStreaming(id, 640, 480, 30, 7, shm, notEmpty, empty));
    auto drain = std::make_unique<ChannelDrain>(shm, notEmpty, empty);
    ASSERT_TRUE(recorder.waitForFrames(2, 10s));

    // Same flags, another size: the running stream's names.
    ASSERT_TRUE(start(1920, 1080));
    EXPECT_EQ(shmName, shm);
    EXPECT_EQ(log.count("[startStreaming] Already streaming, returning existing SHM: shm=cap_shm_04fc_5a01_VCAM0001 "
                        "semNotEmpty=cap_sn_04fc_5a01_VCAM0001 semEmpty=cap_se_04fc_5a01_VCAM0001"),
              1u);

    // Other flags: refused, and the stream goes on.
    shmName = "untouched";
    EXPECT_FALSE(start(640, 480, false, true));
    EXPECT_EQ(shmName, "untouched");
    EXPECT_EQ(log.count("[startStreaming] Existing stream options do not match the requested mode for "), 1u);
    const size_t before = recorder.frames().size();
    EXPECT_TRUE(recorder.waitForFrames(before + 3, 10s));
    EXPECT_TRUE(ov::binder::SharedMemory::isExist(shm));

    // A stop of an idle session logs only its ends; an unknown id is named.
    service->stopStreaming(id);
    drain.reset();
    const size_t linesBefore = log.texts().size();
    service->stopStreaming(id);
    const std::vector<std::string> lines = log.texts();
    ASSERT_EQ(lines.size(), linesBefore + 2);
    EXPECT_EQ(lines[linesBefore], "[info] [stopStreaming] Called for device=04fc:5a01:VCAM0001");
    EXPECT_EQ(lines[linesBefore + 1], "[info] [stopStreaming] Complete for device=04fc:5a01:VCAM0001");
    service->stopStreaming("04fc:5a01:NOPE");
    EXPECT_EQ(log.count("[stopStreaming] No session found for device=04fc:5a01:NOPE"), 1u);
}

TEST_F(StreamStartStopTest, ACameraWithoutTheRequestedFormatOrSizeStreamsACommonSize)
{
    ovtest::CameraSpec spec;
    ovtest::FormatSpec mjpeg;
    mjpeg.format = ovtest::VideoFormat::Mjpeg;
    mjpeg.frames = {{1280, 720, {ovtest::intervalForFps(30)}}};
    spec.formats = {mjpeg};
    openCamera(spec);

    ASSERT_TRUE(start(1920, 1080, true, false, false, 3));  // YUYV 1920x1080 asked for
    ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
    EXPECT_EQ(log.count("[startStreaming] format 3 1920x1080 failed ("), 1u);
    EXPECT_EQ(log.count("[startStreaming] MJPEG 1920x1080 also failed ("), 1u);
    EXPECT_EQ(log.count("[startStreaming] Found working resolution: 1280x720"), 1u);
    ASSERT_TRUE(recorder.waitForFrames(3, 10s));
    for (const FrameNotice& frame : recorder.frames()) {
        EXPECT_EQ(frame.width, 1280);
        EXPECT_EQ(frame.height, 720);
    }
    // The segment and the session keep the requested size.
    ov::binder::SharedMemory segment(shmName, 0, false);
    EXPECT_EQ(segment.getSize(), 1920u * 1080u * 3u);
    EXPECT_EQ(session().options().streamWidth, 1920);
    EXPECT_EQ(session().options().streamHeight, 1080);
    EXPECT_EQ(session().options().frameBytes, 1920u * 1080u * 3u);
}

TEST_F(StreamStartStopTest, AFormatNumberThatNamesNoFormatFallsBackToMjpegAtTheSameSize)
{
    // The format is a client's number: any int. One that names no format is
    // refused like a format the camera lacks, and the stream is MJPEG.
    openCamera();
    const std::string invalidMode = uvc_strerror(UVC_ERROR_INVALID_MODE);
    for (const int format : {-1, 99, 1000, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(format);
        const size_t before = recorder.frames().size();
        ASSERT_TRUE(start(640, 480, true, false, false, format));
        EXPECT_EQ(log.count("[startStreaming] format " + std::to_string(format) + " 640x480 failed (" + invalidMode +
                            "), trying MJPEG same size..."),
                  1u);
        EXPECT_EQ(log.count("[startStreaming] MJPEG 640x480 also failed"), 0u);
        {
            ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
            ASSERT_TRUE(recorder.waitForFrames(before + 2, 10s));
        }
        const std::vector<FrameNotice> frames = recorder.frames();
        for (size_t i = before; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].width, 640);
            EXPECT_EQ(frames[i].height, 480);
        }
        service->stopStreaming(id);
    }
}

TEST_F(StreamStartStopTest, AFallbackToALargerSizeGetsASlotItsFramesFitIn)
{
    ovtest::CameraSpec spec;
    ovtest::FormatSpec mjpeg;
    mjpeg.format = ovtest::VideoFormat::Mjpeg;
    mjpeg.frames = {{1280, 720, {ovtest::intervalForFps(30)}}};
    spec.formats = {mjpeg};
    openCamera(spec);

    ASSERT_TRUE(start(640, 480));  // not offered: the common sizes give 1280x720
    EXPECT_EQ(log.count("[startStreaming] Found working resolution: 1280x720"), 1u);
    {
        ov::binder::SharedMemory segment(shmName, 0, false);
        EXPECT_EQ(segment.getSize(), 1280u * 720u * 3u);
    }
    // The reader learns the capacity from the segment and each frame's size
    // from its notice: the camera's pictures reach it.
    const ReaderResult read = runReader(shmName, semNotEmptyName, semEmptyName, 1280, 720, 2, 5s);
    EXPECT_TRUE(read.opened) << read.errors;
    EXPECT_EQ(read.frames.size(), 2u) << read.errors;
    for (const ReaderFrame& frame : read.frames) {
        EXPECT_EQ(frame.bytes, 1280u * 720u * 3u);
    }
    EXPECT_TRUE(recorder.waitForFrames(2, 5s));
    for (const FrameNotice& frame : recorder.frames()) {
        EXPECT_EQ(frame.width, 1280);
        EXPECT_EQ(frame.height, 720);
    }
    EXPECT_EQ(log.count("[videoProcessThread] SHM size insufficient"), 0u);
    // The session keeps the requested size.
    EXPECT_EQ(session().options().streamWidth, 640);
    EXPECT_EQ(session().options().streamHeight, 480);
}

// The slot is sized for the requested picture even after a fallback, and its
// creator zeroes it: a size no camera offers must not make the daemon fill
// memory. Over 256 MiB, or without pixels, the start fails, leaves nothing
// behind, and a start of a real size works.
TEST_F(StreamStartStopTest, ARequestedSizeBeyondTheSlotBoundFailsAndLeavesNothing)
{
    openCamera();
    shmName = "untouched";
    struct Case {
        int width, height;
        bool decode;
    };
    // The extremes of the two ints too: their product times 3 does not fit
    // a signed 64-bit number (undefined behaviour, caught by UBSan).
    for (const Case c : {Case{100000, 100000, true}, Case{1067450235, 30, false}, Case{9500, 9500, true},
                         Case{INT_MAX, INT_MAX, true}, Case{INT_MIN, INT_MAX, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(start(c.width, c.height, c.decode, !c.decode));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(shmName, "untouched");
        EXPECT_FALSE(session().isStreaming());
        EXPECT_FALSE(ov::binder::SharedMemory::isExist("cap_shm_04fc_5a01_VCAM0001"));
    }
    EXPECT_EQ(log.count("[startStreaming] Failed to create shared memory/semaphore: a 100000x100000 stream needs "
                        "30000000000 bytes, more than the 268435456 a frame slot may hold"),
              1u);
    EXPECT_EQ(log.count("a frame slot may hold"), 4u);
    EXPECT_EQ(log.count("[startStreaming] Failed to create shared memory/semaphore: no frame slot for a "
                        "-2147483648x2147483647 stream"),
              1u);

    // The largest real pictures still get their slot.
    ASSERT_TRUE(start(1920, 1080));
    ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
    EXPECT_TRUE(recorder.waitForFrames(2, 10s));
}

TEST_F(StreamStartStopTest, ACameraThatRefusesTheFirstStartRecoversAfterTheHoldOffAndStreams)
{
    openCamera();
    ASSERT_TRUE(service->setHardDetect(id, true));  // the watcher pauses across the recovery
    vcam().setFault(camera.name, ovtest::Fault::failStreamStarts(1));

    ASSERT_TRUE(start());
    test_support::SteadyTime refused{}, released{};
    ASSERT_TRUE(log.firstTime("— attempting USB handle recovery", refused));
    ASSERT_TRUE(log.firstTime("[uvc context cleanup] Released 1 retired contexts before open", released));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(released - refused).count(), 1950);
    EXPECT_EQ(log.count("[startStreaming] USB handle recovered successfully"), 1u);
    EXPECT_EQ(log.count("[startStreaming] Stream ctrl OK after recovery: format="), 1u);
    {
        ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
        EXPECT_TRUE(recorder.waitForFrames(3, 10s));
    }

    // The new handle serves requests and the button watcher runs on it.
    std::vector<uint8_t> out;
    EXPECT_TRUE(service->getDeviceControl(id, 1, 13, 5, 0x81, out));
    EXPECT_TRUE(session().buttonWatcher().hasThread());
    service->stopStreaming(id);
    EXPECT_TRUE(service->setHardDetect(id, false));
}

TEST_F(StreamStartStopTest, ARecoveryWhoseButtonWatcherFindsTheCameraSilentCompletesAndSoDoStopAndClose)
{
    openCamera();
    ASSERT_TRUE(service->setHardDetect(id, true));
    // The camera stops answering the button poll: every poll is held until
    // the fault is cleared.
    ovtest::ControlMatch button;
    button.request = 0x81;
    button.unit = 1;
    button.selector = 3;
    vcam().setFault(camera.name, ovtest::Fault::stallControl(0ms, button));
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().stats(camera.name).controlsHeld > 0; }, 5s));
    vcam().setFault(camera.name, ovtest::Fault::failStreamStarts(1));

    // The recovery pauses the watcher, whose poll ends at its limit.
    auto started = std::async(std::launch::async, [&] { return start(); });
    const bool ended = started.wait_for(10s) == std::future_status::ready;
    if (!ended) {
        vcam().clearFault(camera.name, ovtest::FaultKind::StallControl);  // lets the start, and the test, end
    }
    EXPECT_TRUE(ended) << "the start still waited for the button watcher";
    EXPECT_TRUE(started.get());
    EXPECT_EQ(log.count("[startStreaming] USB handle recovered successfully"), 1u);
    EXPECT_TRUE(session().buttonWatcher().hasThread()) << "the watcher resumed";
    ref = {};

    // Stop, switching the watcher off and close end while polls are held.
    const auto begin = std::chrono::steady_clock::now();
    service->stopStreaming(id);
    EXPECT_TRUE(service->setHardDetect(id, false));
    service->closeDevice(id);
    EXPECT_LT(millisecondsSince(begin), static_cast<double>(ButtonWatcher::buttonPollTimeout.count()) + 1500.0);
}

TEST_F(StreamStartStopTest, ARecoveryThatFailsReportsFalseAndLeavesTheSessionClosable)
{
    struct Case {
        const char* what;
        ovtest::Fault fault;
        bool unplugDuringHoldOff;
        const char* failure;
        bool handleKept;
        bool faultLastsUntilCleared;
    };
    const Case cases[] = {
        {"camera gone before the reopen", ovtest::Fault::failStreamStarts(1), true,
         "[startStreaming] uvc_find_device failed during recovery: ", false, false},
        {"camera refuses the second start too", ovtest::Fault::failStreamStarts(2), false,
         "[startStreaming] uvc_start_streaming failed after recovery: ", true, false},
        // The probe goes through, the commit stalls, and after the recovery
        // so does the probe.
        {"camera refuses the negotiation after the refused start", ovtest::Fault::refuseNegotiation(1), false,
         "[startStreaming] Stream ctrl failed after recovery: Pipe", true, true},
        // Not one transfer of either start can be submitted.
        {"host refuses every transfer", ovtest::Fault::refuseStreamUrbs(), false,
         "[startStreaming] uvc_start_streaming failed after recovery: I/O error", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openCamera();
        vcam().setFault(camera.name, c.fault);
        shmName = "untouched";
        const size_t recoveries = log.count("— attempting USB handle recovery");
        const size_t failures = log.count(c.failure);
        const size_t refusals = log.count("[startStreaming] Session not found or deviceHandle is null for: ");
        const size_t channels = log.count("[startStreaming] Created shared memory: ");
        auto started = std::async(std::launch::async, [&] { return start(); });
        if (c.unplugDuringHoldOff) {
            // The recovery waits 2 s for the retired context before it looks
            // for the camera again.
            ASSERT_TRUE(log.waitFor("— attempting USB handle recovery", recoveries + 1));
            vcam().remove(camera.name);
        }
        EXPECT_FALSE(started.get());
        EXPECT_EQ(log.count(c.failure), failures + 1);
        EXPECT_EQ(shmName, "untouched");
        // Told by the log, not by /dev/shm, where a test of another process
        // may stream a camera of the same serial at this moment.
        EXPECT_EQ(log.count("[startStreaming] Created shared memory: "), channels);
        EXPECT_FALSE(session().isStreaming());
        EXPECT_EQ(session().camera().deviceHandle() != nullptr, c.handleKept);
        EXPECT_TRUE(session().stream() == nullptr || !session().stream()->isRunning());
        ref = {};
        if (!c.unplugDuringHoldOff) {
            // Nothing of the failed starts is left in flight.
            EXPECT_EQ(vcam().stats(camera.name).urbsInFlight, 0u);
        }
        if (c.faultLastsUntilCleared) {
            vcam().clearFaults(camera.name);
        }
        if (c.handleKept) {
            // The new handle works: the fault is spent or cleared, the next start streams.
            ASSERT_TRUE(start());
            ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
            EXPECT_TRUE(recorder.waitForFrames(3, 10s));
        } else {
            EXPECT_FALSE(start());
            EXPECT_EQ(log.count("[startStreaming] Session not found or deviceHandle is null for: "), refusals + 1);
        }
        const auto begin = std::chrono::steady_clock::now();
        service->closeDevice(id);
        EXPECT_LT(millisecondsSince(begin), 3000.0);
        EXPECT_FALSE(service->getSession(id));
        EXPECT_FALSE(ov::binder::SharedMemory::isExist("cap_shm_04fc_5a01_VCAM0001"));
        if (!c.unplugDuringHoldOff) {
            vcam().remove(camera.name);
        }
    }
}

TEST_F(StreamStartStopTest, ANegotiatedFormatTheStreamCannotNameFailsTheStartWithoutARecovery)
{
    // Besides MJPEG the camera offers an uncompressed format whose GUID no
    // host knows, and answers every probe with that one.
    ovtest::CameraSpec spec = smallCamera();
    ovtest::FormatSpec unknown;
    unknown.format = ovtest::VideoFormat::Yuyv;
    unknown.frames = {{640, 480, {ovtest::intervalForFps(30)}}};
    unknown.guid =
        ovtest::FormatGuid{'N', 'V', '1', '2', 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    spec.formats.push_back(unknown);
    spec.forcedFormat = 2;
    openCamera(spec);
    shmName = "untouched";

    EXPECT_FALSE(start());
    EXPECT_EQ(log.count("[startStreaming] stream ctrl OK: format=2 frame=1 interval=333333"), 1u);
    EXPECT_EQ(log.count("[startStreaming] uvc_start_streaming failed: Not supported — the negotiated format cannot "
                        "be streamed"),
              1u);
    EXPECT_EQ(log.count("attempting USB handle recovery"), 0u);
    EXPECT_EQ(log.count("USB handle recovered"), 0u);
    // The dump of the start names the format by its GUID.
    EXPECT_EQ(log.count("  GUID: 4e56313200001000800000aa00389b71 (NV12)"), 1u);
    EXPECT_EQ(shmName, "untouched");
    EXPECT_FALSE(session().isStreaming());
    EXPECT_NE(session().camera().deviceHandle(), nullptr);
    ref = {};
    const ovtest::CameraStats stats = vcam().stats(camera.name);
    EXPECT_EQ(stats.streamStarts, 0u) << "nothing was committed";
    EXPECT_EQ(stats.urbsInFlight, 0u);
    EXPECT_FALSE(ov::binder::SharedMemory::isExist("cap_shm_04fc_5a01_VCAM0001"));
    // The session stays usable: its controls answer, and it closes.
    std::vector<uint8_t> out;
    EXPECT_TRUE(service->getDeviceControl(id, 1, 13, 5, 0x81, out));
    service->closeDevice(id);
    EXPECT_FALSE(service->getSession(id));
}

TEST_F(StreamStartStopTest, ACameraThatNeverAnswersAProbeFailsTheStartAtTheControlRequestLimit)
{
    openCamera();
    // Every request to the streaming interface's probe control is held.
    ovtest::ControlMatch probe;
    probe.interfaceNumber = 1;
    probe.selector = 1;
    vcam().setFault(camera.name, ovtest::Fault::stallControl(0ms, probe));
    shmName = "untouched";

    const auto begin = std::chrono::steady_clock::now();
    auto started = std::async(std::launch::async, [&] { return start(); });
    // Well inside the 12 s the open watchdog allows a recovery.
    const bool ended = started.wait_for(9s) == std::future_status::ready;
    if (!ended) {
        vcam().clearFault(camera.name, ovtest::FaultKind::StallControl);  // lets the start, and the test, end
    }
    ASSERT_TRUE(ended) << "the start still waits for the probe";
    EXPECT_FALSE(started.get());
    const double took = millisecondsSince(begin);
    const auto limit = static_cast<double>(CameraSession::controlRequestTimeout.count());
    EXPECT_GE(took, limit - 50.0) << "given up before the limit";
    EXPECT_LT(took, limit + 2000.0) << "waited for more than one request";
    EXPECT_EQ(log.count("[startStreaming] format 7 640x480 failed (Timeout), the camera does not answer"), 1u);
    EXPECT_EQ(log.count("trying MJPEG same size"), 0u);
    EXPECT_EQ(log.count("attempting USB handle recovery"), 0u);
    EXPECT_EQ(shmName, "untouched");
    EXPECT_FALSE(session().isStreaming());
    ref = {};
    // libusb gave the request up: the camera holds nothing any more.
    EXPECT_TRUE(ovtest::waitUntil([&] { return vcam().stats(camera.name).controlsHeld == 0; }, 2s));

    // Once the camera answers again, so does the same session.
    vcam().clearFaults(camera.name);
    ASSERT_TRUE(start());
    ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
    EXPECT_TRUE(recorder.waitForFrames(3, 10s));
    service->stopStreaming(id);
}

// Whether `name` is `prefix` followed by "_" and 16 lower-case hexadecimal
// digits.
bool hasUnguessableSuffix(const std::string& name, const std::string& prefix)
{
    if (name.size() != prefix.size() + 17 || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size()] != '_') {
        return false;
    }
    return name.find_first_not_of("0123456789abcdef", prefix.size() + 1) == std::string::npos;
}

TEST_F(StreamStartStopTest, ChannelNamesSomeoneElseHoldsGiveTheStreamFreshUnguessableNames)
{
    openCamera();
    // Another user holds one of the predictable names in a form the daemon
    // can neither use nor remove (a directory: anyone may make one in
    // /dev/shm). Each stream start then takes fresh names for its stream.
    const std::string objects[] = {"/dev/shm/cap_shm_04fc_5a01_VCAM0001", "/dev/shm/sem.cap_sn_04fc_5a01_VCAM0001",
                                   "/dev/shm/sem.cap_se_04fc_5a01_VCAM0001"};
    std::set<std::string> suffixes;
    for (const std::string& blocked : objects) {
        SCOPED_TRACE(blocked);
        ASSERT_TRUE(std::filesystem::create_directory(blocked));
        ASSERT_EQ(::chown(blocked.c_str(), 65534, 65534), 0);
        const size_t taken =
            log.count("[startStreaming] Channel names of 04fc:5a01:VCAM0001 are taken by someone else");
        ASSERT_TRUE(start());
        EXPECT_EQ(log.count("[startStreaming] Channel names of 04fc:5a01:VCAM0001 are taken by someone else"),
                  taken + 1);
        ASSERT_TRUE(hasUnguessableSuffix(shmName, "cap_shm_04fc_5a01_VCAM0001")) << shmName;
        const std::string suffix = shmName.substr(std::string("cap_shm_").size());
        EXPECT_EQ(semNotEmptyName, "cap_sn_" + suffix);
        EXPECT_EQ(semEmptyName, "cap_se_" + suffix);
        suffixes.insert(suffix);
        // What the first try made under the predictable names went again;
        // the directory stays as its maker left it.
        for (const std::string& other : objects) {
            EXPECT_EQ(std::filesystem::exists(other), other == blocked) << other;
        }
        EXPECT_TRUE(std::filesystem::is_directory(blocked));
        {
            ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
            EXPECT_TRUE(recorder.waitForFrames(recorder.frames().size() + 3, 10s));
        }
        service->stopStreaming(id);
        for (const std::string& name :
             {"/dev/shm/" + shmName, "/dev/shm/sem." + semNotEmptyName, "/dev/shm/sem." + semEmptyName}) {
            EXPECT_FALSE(std::filesystem::exists(name)) << name;
        }
        std::filesystem::remove(blocked);
    }
    EXPECT_EQ(suffixes.size(), 3u) << "every stream gets names of its own";

    // Free names are the predictable ones again.
    ASSERT_TRUE(start());
    EXPECT_EQ(shmName, "cap_shm_04fc_5a01_VCAM0001");
    EXPECT_EQ(semNotEmptyName, "cap_sn_04fc_5a01_VCAM0001");
    EXPECT_EQ(semEmptyName, "cap_se_04fc_5a01_VCAM0001");
    ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
    EXPECT_TRUE(recorder.waitForFrames(recorder.frames().size() + 3, 10s));
}

TEST_F(StreamStartStopTest, ACameraThatRefusesItsTransfersEndsTheStreamAndItsChannelGoes)
{
    openCamera();
    ASSERT_TRUE(start());
    const std::vector<std::string> objects = {"/dev/shm/" + shmName, "/dev/shm/sem." + semNotEmptyName,
                                              "/dev/shm/sem." + semEmptyName};
    {
        ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
        ASSERT_TRUE(recorder.waitForFrames(3, 10s));
        // From now on every transfer the stream hands back is refused: no
        // frame can come again. The reader must learn that the stream is
        // over, as a client does: its channel's names go.
        vcam().setFault(camera.name, ovtest::Fault::refuseStreamUrbs());
        EXPECT_TRUE(ovtest::waitUntil(
            [&] {
                return std::none_of(objects.begin(), objects.end(),
                                    [](const std::string& object) { return std::filesystem::exists(object); });
            },
            10s));
    }
    EXPECT_EQ(log.count("[videoProcessThread] The camera ended the stream of 04fc:5a01:VCAM0001"), 1u);

    // Once the camera takes transfers again the next start streams afresh,
    // under the same names, without a close.
    vcam().clearFaults(camera.name);
    ASSERT_TRUE(start());
    EXPECT_EQ(log.count("[startStreaming] The camera ended the previous stream of 04fc:5a01:VCAM0001"), 1u);
    EXPECT_EQ(shmName, "cap_shm_04fc_5a01_VCAM0001");
    for (const std::string& object : objects) {
        EXPECT_TRUE(std::filesystem::exists(object)) << object;
    }
    const size_t before = recorder.frames().size();
    ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
    EXPECT_TRUE(recorder.waitForFrames(before + 3, 10s));
}

TEST_F(StreamStartStopTest, ControlRequestsDuringTheHandleRecoveryNeverUseTheReplacedHandle)
{
    openCamera();
    vcam().setFault(camera.name, ovtest::Fault::failStreamStarts(1));

    // A client keeps reading a control and the size list while the start
    // closes the refused handle and opens a new one.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> malformed{0};
    std::thread client([&] {
        while (!done.load()) {
            std::vector<uint8_t> out;
            if (service->getDeviceControl(id, 1, 13, 5, 0x81, out)) {
                answered.fetch_add(1);
                if (out.size() != 5) {
                    malformed.fetch_add(1);
                }
            }
            const std::string sizes = service->getSupportedResolutions(id);
            if (sizes != "[]" && sizes.find("640") == std::string::npos) {
                malformed.fetch_add(1);
            }
        }
    });
    const bool started = start();
    const int answeredByStart = answered.load();
    // The new handle answers too (a request stuck on the closed one would
    // keep the client from ever asking again).
    const bool answeredAfterStart = ovtest::waitUntil([&] { return answered.load() > answeredByStart; }, 10s);
    done.store(true);
    client.join();

    ASSERT_TRUE(started);
    EXPECT_TRUE(answeredAfterStart);
    EXPECT_EQ(log.count("[startStreaming] USB handle recovered successfully"), 1u);
    EXPECT_EQ(malformed.load(), 0);
    service->stopStreaming(id);
}

TEST_F(StreamStartStopTest, TheDiagnosticFileIsMadeAfreshAndNeverWrittenThroughALink)
{
    openCamera();
    const std::string victim = "/tmp/ov-diag-victim-" + std::to_string(::getpid());
    { std::ofstream(victim) << "keep"; }
    // Planted at the file's name by someone who wants another file written.
    const struct {
        const char* what;
        int (*plant)(const char* target, const char* name);
    } links[] = {{"symbolic link", ::symlink}, {"hard link", ::link}};
    for (const auto& planted : links) {
        SCOPED_TRACE(planted.what);
        ::unlink(OV_UVC_DIAG_FILE);
        ASSERT_EQ(planted.plant(victim.c_str(), OV_UVC_DIAG_FILE), 0);
        const size_t headingsBefore = log.count("[startStreaming] Device diagnostic info:");

        ASSERT_TRUE(start());
        std::ifstream in(victim);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "keep");
        struct stat info { };
        ASSERT_EQ(::lstat(OV_UVC_DIAG_FILE, &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_GT(info.st_size, 0);
        struct stat victimInfo { };
        ASSERT_EQ(::stat(victim.c_str(), &victimInfo), 0);
        EXPECT_NE(victimInfo.st_ino, info.st_ino);
        EXPECT_EQ(victimInfo.st_nlink, 1u);
        // Every line of the dump is logged after the heading.
        const std::vector<std::string> lines = log.texts();
        long heading = -1;
        size_t headings = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find("[startStreaming] Device diagnostic info:") != std::string::npos &&
                ++headings > headingsBefore) {
                heading = static_cast<long>(i);
                break;
            }
        }
        ASSERT_GE(heading, 0);
        EXPECT_NE(lines.at(static_cast<size_t>(heading) + 1).find("[info]   DEVICE CONFIGURATION"), std::string::npos);
        EXPECT_EQ(log.count("[startStreaming] Could not open diagnostic file"), 0u);
        service->stopStreaming(id);
    }
    ::unlink(victim.c_str());
}

TEST_F(StreamStartStopTest, OverlappingStartsStopsAndClosesOfOneSessionAreSerialised)
{
    openCamera();
    for (int round = 0; round < 4; ++round) {
        std::string names[2];
        bool results[2] = {false, false};
        std::thread starters[2];
        for (int i = 0; i < 2; ++i) {
            starters[i] = std::thread([&, i] {
                std::string notEmpty, empty;
                results[i] = service->startStreaming(id, 640, 480, 30, 7, names[i], notEmpty, empty);
            });
        }
        std::thread stopper([&] {
            if (round % 2 == 1) {
                service->stopStreaming(id);
            }
        });
        for (auto& t : starters) {
            t.join();
        }
        stopper.join();
        EXPECT_TRUE(results[0] && results[1]) << round;
        EXPECT_EQ(names[0], names[1]) << round;
        service->stopStreaming(id);
    }
    // A start racing a close: whichever wins, nothing is left running.
    ASSERT_TRUE(start());
    std::thread closer([&] { service->closeDevice(id); });
    std::string a, b, c;
    service->startStreaming(id, 640, 480, 30, 7, a, b, c);
    closer.join();
    EXPECT_FALSE(service->getSession(id));
    EXPECT_FALSE(ov::binder::SharedMemory::isExist("cap_shm_04fc_5a01_VCAM0001"));
}

TEST_F(StreamStartStopTest, AnUnplugMidStreamEndsTheStreamAndStopAndCloseCompletePromptly)
{
    // Five frames a second, so that the unplug is armed well ahead of the camera.
    openCamera(smallCamera(5));
    const size_t threadsBefore = threadCount();
    ASSERT_TRUE(start());
    // The stream runs end to end before the camera goes: frames the camera
    // sent but the host had not yet taken are lost with it.
    ASSERT_TRUE(recorder.waitForFrames(1, 10s));
    const std::vector<ovtest::FrameRecord> sent = vcam().frameLog(camera.name);
    ASSERT_FALSE(sent.empty());
    // Half of the frame after the next two, then the camera goes.
    vcam().setFault(camera.name, ovtest::Fault::unplugMidStream(sent.back().streamIndex + 3));
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().cameras().empty(); }, 10s));

    const auto stopStart = std::chrono::steady_clock::now();
    service->stopStreaming(id);
    service->closeDevice(id);
    EXPECT_LT(millisecondsSince(stopStart), 3000.0);
    EXPECT_FALSE(ov::binder::SharedMemory::isExist("cap_shm_04fc_5a01_VCAM0001"));
    // The stream's threads are gone; the retired context keeps its own.
    EXPECT_TRUE(ovtest::waitUntil([&] { return threadCount() <= threadsBefore; }, 5s))
        << threadCount() << " > " << threadsBefore;
}

}  // namespace
