// The frame pipeline end to end: camera frames through the service into the
// shared-memory slot, read by a reader in another process.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/vcam_types.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"
#include "framework/binder/ovbinder/src/frame_slot.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"
#include "support/stream_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace streaming_test;

class FramePipelineTest : public StreamingTest {
protected:
    // A camera that sends `count` distinct 640x480 JPEGs from a directory, in
    // turn; their bytes in `jpegs`.
    void openDirectoryCamera(int count = 4, uint32_t fps = 30)
    {
        jpegs = vcamtest::writeJpegFiles(dir.path(), count, 640, 480);
        ovtest::CameraSpec spec = smallCamera(fps);
        spec.source.kind = ovtest::FrameSourceKind::Directory;
        spec.source.directory = dir.str();
        openCamera(spec);
    }

    // Frames the video thread has handled so far (read after the stop).
    int32_t handledFrames() { return session().logFrameCount(); }

    vcamtest::TempDir dir;
    std::vector<std::vector<uint8_t>> jpegs;
};

TEST_F(FramePipelineTest, EveryBgrFrameTheReaderTakesIsTurboJpegsFastDctDecodeOfAFrameTheCameraSent)
{
    openDirectoryCamera();
    std::set<uint64_t> expected;
    for (const auto& jpeg : jpegs) {
        int width = 0, height = 0;
        const std::vector<uint8_t> bgr = decodeBgrFastDct(jpeg, width, height);
        ASSERT_EQ(bgr.size(), 640u * 480u * 3u);
        expected.insert(ovtest::frameHash(bgr.data(), bgr.size()));
    }
    ASSERT_TRUE(start());
    const ReaderResult reader = runReader(shmName, semNotEmptyName, semEmptyName, 640, 480, 12, 3000ms);
    ASSERT_EQ(reader.status, 0) << reader.errors;
    ASSERT_EQ(reader.frames.size(), 12u);
    std::set<uint64_t> seen;
    for (const ReaderFrame& frame : reader.frames) {
        EXPECT_EQ(frame.bytes, 640u * 480u * 3u);
        EXPECT_EQ(expected.count(frame.hash), 1u) << std::hex << frame.hash;
        seen.insert(frame.hash);
    }
    EXPECT_GE(seen.size(), 2u);  // different pictures, not one frame read again

    service->stopStreaming(id);
    const std::vector<FrameNotice> notices = recorder.frames();
    ASSERT_GE(notices.size(), reader.frames.size());
    int64_t previous = 0;
    for (const FrameNotice& notice : notices) {
        EXPECT_EQ(notice.deviceId, kCameraId);
        EXPECT_EQ(notice.format, "bgr24");
        EXPECT_EQ(notice.width, 640);
        EXPECT_EQ(notice.height, 480);
        EXPECT_EQ(notice.dataBytes, 0u);
        EXPECT_GE(notice.timestampMs, previous);
        previous = notice.timestampMs;
    }
}

// Where two BGR pictures of a slot first differ, for a failure message.
std::string firstDifference(std::span<const uint8_t> seen, std::span<const uint8_t> expected)
{
    const auto [at, _] = std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
    return at == seen.end() ? "none" : "offset " + std::to_string(at - seen.begin());
}

TEST_F(FramePipelineTest, AFrameTheReaderHoldsStaysByteForByteWhileTheWriterDropsTheFramesAfterIt)
{
    openDirectoryCamera(4, 60);
    std::set<uint64_t> expected;
    for (const auto& jpeg : jpegs) {
        int width = 0, height = 0;
        const std::vector<uint8_t> bgr = decodeBgrFastDct(jpeg, width, height);
        expected.insert(ovtest::frameHash(bgr.data(), bgr.size()));
    }
    ASSERT_TRUE(start());
    ov::binder::FrameChannelReader reader(shmName, semNotEmptyName, semEmptyName);
    ASSERT_TRUE(reader.waitFrame(3000ms));
    const std::span<const uint8_t> slot = reader.bgrFrame(640, 480);
    const std::vector<uint8_t> held(slot.begin(), slot.end());
    ASSERT_EQ(expected.count(ovtest::frameHash(held.data(), held.size())), 1u);

    // The writer finds the slot taken (a throttled line says so) and drops
    // the frames; none of them may have touched the slot.
    const char* dropLine = "[debug] [videoProcessThread] Dropped frame - reader busy";
    const size_t drops = log.count(dropLine);
    ASSERT_TRUE(ovtest::waitUntil([&] { return log.count(dropLine) > drops; }, 10s));
    EXPECT_TRUE(std::equal(slot.begin(), slot.end(), held.begin(), held.end()))
        << "first difference at " << firstDifference(slot, held);

    reader.release();
    ASSERT_TRUE(reader.waitFrame(3000ms));
    const std::span<const uint8_t> next = reader.bgrFrame(640, 480);
    EXPECT_EQ(expected.count(ovtest::frameHash(next.data(), next.size())), 1u);
}

TEST_F(FramePipelineTest, ASmallerPictureOverwritesOnlyItsOwnBytesOfTheSlot)
{
    // Two 640x480 pictures, then a 320x240 one, in turn, into a 640x480 slot.
    const std::vector<uint8_t> smallJpeg = vcamtest::writeJpegFiles(dir.path(), 1, 320, 240, "small").front();
    openDirectoryCamera(2);
    int width = 0, height = 0;
    const std::vector<uint8_t> small = decodeBgrFastDct(smallJpeg, width, height);
    ASSERT_EQ(small.size(), 320u * 240u * 3u);
    std::set<uint64_t> large;
    for (const auto& jpeg : jpegs) {
        const std::vector<uint8_t> bgr = decodeBgrFastDct(jpeg, width, height);
        large.insert(ovtest::frameHash(bgr.data(), bgr.size()));
    }
    ASSERT_TRUE(start());
    ov::binder::FrameChannelReader reader(shmName, semNotEmptyName, semEmptyName);
    ASSERT_EQ(reader.capacity(), 640u * 480u * 3u);
    std::vector<uint8_t> previous;
    int smallAfterLarge = 0;
    for (int frame = 0; frame < 12 && smallAfterLarge < 2; ++frame) {
        ASSERT_TRUE(reader.waitFrame(3000ms)) << "frame " << frame;
        const std::span<const uint8_t> slot = reader.bgrFrame(640, 480);  // the whole slot
        const std::vector<uint8_t> now(slot.begin(), slot.end());
        reader.release();
        if (large.count(ovtest::frameHash(now.data(), now.size())) == 0) {
            ASSERT_TRUE(std::equal(small.begin(), small.end(), now.begin()))
                << "frame " << frame << " is neither picture; first difference from the small one at "
                << firstDifference(std::span(now).first(small.size()), small);
            // Every written frame is read here, so the slot's tail is still
            // the frame before's.
            if (!previous.empty()) {
                EXPECT_TRUE(std::equal(now.begin() + small.size(), now.end(), previous.begin() + small.size()))
                    << "frame " << frame << ": tail changed at "
                    << firstDifference(std::span(now).subspan(small.size()), std::span(previous).subspan(small.size()));
                smallAfterLarge += large.count(ovtest::frameHash(previous.data(), previous.size())) != 0 ? 1 : 0;
            }
        }
        previous = now;
    }
    EXPECT_EQ(smallAfterLarge, 2);
}

TEST_F(FramePipelineTest, AReaderThatHoldsTheSlotMakesTheWriterDropFramesWithAThrottledDebugLine)
{
    openCamera(smallCamera(60));
    ASSERT_TRUE(start());  // nobody reads: the first frame keeps the slot
    ASSERT_TRUE(ovtest::waitUntil([&] { return log.count("[videoProcessThread] device=") >= 3; }, 15s));  // frame 90
    service->stopStreaming(id);

    const int32_t handled = handledFrames();
    int expectedLines = 0;
    for (int32_t n = 2; n <= handled; ++n) {
        expectedLines += n % 30 == 1 ? 1 : 0;
    }
    EXPECT_GE(expectedLines, 2);
    EXPECT_EQ(static_cast<int>(log.count("[debug] [videoProcessThread] Dropped frame - reader busy")), expectedLines);
    EXPECT_EQ(recorder.frames().size(), 1u);
    // The statistics line comes with frames 30, 60, ...
    EXPECT_EQ(static_cast<int32_t>(log.count("[videoProcessThread] device=04fc:5a01:VCAM0001 frame=#")),
              handled / 30);
    EXPECT_EQ(log.count("[videoProcessThread] device=04fc:5a01:VCAM0001 frame=#30 size=640x480 bytes="), 1u);
}

TEST_F(FramePipelineTest, NativeRecordsCarryTheCamerasJpegByteForByteBehindALittleEndianHeader)
{
    openDirectoryCamera();
    std::set<uint64_t> expected;
    for (const auto& jpeg : jpegs) {
        expected.insert(ovtest::frameHash(jpeg.data(), jpeg.size()));
    }
    ASSERT_TRUE(start(640, 480, false, true));
    const ReaderResult reader = runReader(shmName, semNotEmptyName, semEmptyName, 0, 0, 8, 3000ms);
    ASSERT_EQ(reader.status, 0) << reader.errors;
    ASSERT_EQ(reader.frames.size(), 8u);
    int64_t previous = 0;
    for (const ReaderFrame& frame : reader.frames) {
        EXPECT_EQ(expected.count(frame.hash), 1u);
        ASSERT_EQ(frame.recordHeader.size(), 40u);
        const std::vector<uint8_t>& h = frame.recordHeader;
        const std::vector<uint8_t> fixed(h.begin(), h.begin() + 12);
        EXPECT_EQ(fixed, (std::vector<uint8_t>{0x52, 0x46, 0x76, 0x4F, 0x01, 0x00, 0x02, 0x00, 40, 0, 0, 0}));
        uint32_t payload = 0;
        int32_t width = 0, height = 0;
        int64_t timestamp = 0;
        uint64_t reserved = 1;
        std::memcpy(&payload, &h[12], 4);
        std::memcpy(&width, &h[16], 4);
        std::memcpy(&height, &h[20], 4);
        std::memcpy(&timestamp, &h[24], 8);
        std::memcpy(&reserved, &h[32], 8);
        EXPECT_EQ(payload, frame.bytes);
        EXPECT_EQ(std::vector<uint8_t>(h.begin() + 16, h.begin() + 24),
                  (std::vector<uint8_t>{0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}));  // 640, 480
        EXPECT_EQ(reserved, 0u);
        EXPECT_GE(timestamp, previous);
        previous = timestamp;
    }
    // Native frames are not announced.
    EXPECT_TRUE(recorder.frames().empty());
}

TEST_F(FramePipelineTest, CaptureRawOnlyWritesNothingUntilARawCaptureThenExactlyOneFrame)
{
    openDirectoryCamera();
    // Still files of the raw capture go to the save directory.
    service->setStillImageInStream(id, 640, 480, dir.str() + "/stills", false);
    ASSERT_TRUE(start(640, 480, false, false, true));
    ov::binder::Semaphore notEmpty(semNotEmptyName, 0, false);
    ov::binder::Semaphore empty(semEmptyName, 0, false);
    ov::binder::SharedMemory segment(shmName, 0, false);
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().stats(camera.name).framesSent >= 8; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(notEmpty.try_wait());

    service->requestRawCapture(id);
    ASSERT_TRUE(notEmpty.timed_wait(5000ms));
    const ov::binder::MjpegFrameView record = ov::binder::readMjpegFrameRecord(segment.getData(), segment.getSize());
    const uint64_t hash = ovtest::frameHash(record.payload.data(), record.payload.size());
    EXPECT_TRUE(std::any_of(jpegs.begin(), jpegs.end(), [&](const std::vector<uint8_t>& jpeg) {
        return ovtest::frameHash(jpeg.data(), jpeg.size()) == hash;
    }));
    empty.post();

    const uint64_t sent = vcam().stats(camera.name).framesSent;
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().stats(camera.name).framesSent >= sent + 8; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(notEmpty.try_wait());
    // With still mode on, the raw capture made no still file.
    EXPECT_TRUE(listFiles(dir.str() + "/stills").empty());
}

TEST_F(FramePipelineTest, AnUndecodableFrameCostsOnlyItselfAndLaterFramesAreDeliveredAgain)
{
    openCamera();
    ASSERT_TRUE(start());
    ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
    ASSERT_TRUE(recorder.waitForFrames(3, 10s));
    vcam().setFault(camera.name, ovtest::Fault::corruptJpeg(1));
    ASSERT_TRUE(ovtest::waitUntil(
        [&] {
            const auto frames = vcam().frameLog(camera.name);
            return std::any_of(frames.begin(), frames.end(), [](const ovtest::FrameRecord& f) { return f.corrupt; });
        },
        10s));
    // Frames keep coming after it: one unreadable header does not spoil the
    // decompressor for the rest of the stream.
    const size_t afterCorrupt = recorder.frames().size();
    EXPECT_TRUE(recorder.waitForFrames(afterCorrupt + 5, 10s));
}

TEST_F(FramePipelineTest, FramesThatCannotFillTheSlotCostOnlyThemselves)
{
    // A picture larger than the slot never takes it; a JPEG whose header
    // reads but whose body is cut gives the slot back after the failed
    // decode. Either way the stream goes on: a slot kept would stall it.
    struct Case {
        const char* what;
        std::function<void(ovtest::VirtualCamera&, const std::string&)> fault;
        std::function<bool(const ovtest::FrameRecord&)> sent;
    };
    const Case cases[] = {
        {"a 2592x1944 still in a 640x480 BGR stream",
         [](ovtest::VirtualCamera& cam, const std::string& name) { cam.requestStill(name, 3); },
         [](const ovtest::FrameRecord& f) { return f.still && f.width == 2592; }},
        {"JPEGs cut in half",
         [](ovtest::VirtualCamera& cam, const std::string& name) {
             cam.setFault(name, ovtest::Fault::truncateFrame(3));
         },
         [](const ovtest::FrameRecord& f) { return f.truncated; }},
    };
    openCamera();
    ASSERT_TRUE(start());
    ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
    ASSERT_TRUE(recorder.waitForFrames(3, 10s));
    for (const Case& c : cases) {
        vcam().clearFrameLog(camera.name);
        c.fault(vcam(), camera.name);
        ASSERT_TRUE(ovtest::waitUntil(
            [&] {
                const auto frames = vcam().frameLog(camera.name);
                return std::count_if(frames.begin(), frames.end(), c.sent) == 3;
            },
            10s))
            << c.what;
        const size_t after = recorder.frames().size();
        EXPECT_TRUE(recorder.waitForFrames(after + 5, 10s)) << c.what;
        for (const FrameNotice& frame : recorder.frames()) {
            EXPECT_EQ(frame.width, 640) << c.what;
        }
    }
}

TEST_F(FramePipelineTest, FramesQueuedAtAStopAreWrittenFirstByTheNextStream)
{
    openCamera();
    recorder.holdFrames();
    ASSERT_TRUE(start());
    // The video thread is held inside the announcement of its first frame;
    // the queue fills up behind it.
    ASSERT_TRUE(recorder.waitUntilHoldingFrame(10s));
    auto& s = session();
    auto queued = [&s] { return s.rawFrames().size(); };
    ASSERT_TRUE(ovtest::waitUntil([&] { return queued() == 3; }, 10s));

    std::thread stopper([&] { service->stopStreaming(id); });
    ASSERT_TRUE(ovtest::waitUntil([&] { return !vcam().stats(camera.name).streaming; }, 10s));
    recorder.releaseFrames();
    stopper.join();
    const std::vector<int64_t> stamps = s.rawFrames().queuedTimestamps();
    ASSERT_EQ(stamps.size(), 3u);

    const size_t before = recorder.frames().size();
    ASSERT_TRUE(start());
    ASSERT_TRUE(recorder.waitForFrames(before + 1, 10s));
    // The next stream writes a frame of the old queue first: its oldest, or,
    // when a new frame reached the full queue before the video thread ran
    // (which drops the oldest), the one after it.
    const int64_t firstWritten = recorder.frames()[before].timestampMs;
    EXPECT_TRUE(firstWritten == stamps[0] || firstWritten == stamps[1])
        << firstWritten << " is none of the two oldest queued frames " << stamps[0] << ", " << stamps[1];
}

TEST_F(FramePipelineTest, UncompressedFramesAreIgnored)
{
    ovtest::CameraSpec spec;
    ovtest::FormatSpec yuyv;
    yuyv.format = ovtest::VideoFormat::Yuyv;
    yuyv.frames = {{320, 240, {ovtest::intervalForFps(30)}}};
    spec.formats = {yuyv};
    openCamera(spec);
    ASSERT_TRUE(start(320, 240, true, false, false, 3));
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().stats(camera.name).framesSent >= 5; }, 10s));
    service->stopStreaming(id);
    EXPECT_EQ(handledFrames(), 0);
    EXPECT_TRUE(recorder.frames().empty());
}

}  // namespace
