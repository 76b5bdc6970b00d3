// Streaming with plain libusb transfers after libuvc negotiated: frames byte
// for byte, frame ids, stills, pacing, cancellation and unplug.
#include <libuvc/libuvc.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "model/stream_control.h"
#include "support/temp_dir.h"
#include "support/uvc_session.h"

namespace {

using namespace std::chrono_literals;
using ovtest::CameraSpec;
using ovtest::FrameRecord;
using vcamtest::PayloadReader;
using vcamtest::ReceivedFrame;
using vcamtest::UvcSession;

// Fixture for the tests below; its helper compares what the host rebuilt from payloads with what
// the camera says it sent, so a test need not know the picture content.
class StreamingTest : public ovtest::VirtualCameraTest {
 protected:
  // Checks every received frame against the camera's log, in order: same
  // bytes (hash), same still flag, frame ids alternating, end of frame set.
  void expectFramesMatchLog(const std::vector<ReceivedFrame>& frames, const std::vector<FrameRecord>& log) {
    // The log may be longer, since the camera can have sent frames that were still in transit when
    // the transfers were cancelled. Only the received part is compared, index by index from the
    // first frame.
    ASSERT_LE(frames.size(), log.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      // A wrong hash ends the check at once: after one lost frame all later pairs would be shifted
      // and only repeat the same failure.
      ASSERT_EQ(ovtest::frameHash(frames[i].bytes.data(), frames[i].bytes.size()), log[i].hash);
      EXPECT_EQ(frames[i].bytes.size(), log[i].size);
      EXPECT_EQ(frames[i].still, log[i].still);
      EXPECT_EQ(frames[i].fid, log[i].frameId);
      EXPECT_TRUE(frames[i].endOfFrame);
      EXPECT_FALSE(frames[i].error);
      // The reader uses a change of frame id to separate frames when the end of frame flag is
      // missing, so two neighbours with the same id could be merged.
      if (i > 0) {
        ASSERT_NE(frames[i].fid, frames[i - 1].fid) << "frame id toggles";
      }
    }
  }
};

// Runs the same test body once for each endpoint type, because the reader takes a different path
// for bulk data and for isochronous packets.
class EndpointStreamingTest : public StreamingTest, public testing::WithParamInterface<ovtest::EndpointType> {};

// Streams past 300 frames and asks for one still after about 40 and two more after about 150. It
// then checks content, order, timing and the camera's counters against each other.
TEST_P(EndpointStreamingTest, StreamOf300FramesAt30FpsIsByteExactWithStillsWhereAsked) {
  vcamtest::TempDir dir, stillDir;
  const auto files = vcamtest::writeJpegFiles(dir.path(), 7, 640, 480);
  const auto stills = vcamtest::writeJpegFiles(stillDir.path(), 2, 1280, 960, "still");
  CameraSpec spec;
  spec.endpoint = GetParam();
  spec.source.kind = ovtest::FrameSourceKind::Directory;
  spec.source.directory = dir.str();
  spec.source.stillDirectory = stillDir.str();
  const auto cam = addCamera(spec);

  UvcSession session(0x04FC);
  // The declaration order matters: on leaving the test the reader frees its transfers first, then
  // the stream closes, and the session with the device handle goes last.
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  vcamtest::LibuvcStream stream(session, ctrl);
  EXPECT_EQ(stream.setup().isochronous, GetParam() == ovtest::EndpointType::Isochronous);
  PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), {});
  reader.start();
  // This refers to the reader's own vector, so its size grows while runUntil handles events. The
  // callbacks run on this thread, and no lock is needed.
  const auto& frames = reader.frames();
  ASSERT_TRUE(reader.runUntil([&] { return frames.size() >= 40; }, 20s));
  // (frames captured before the transfers were submitted may have been
  // dropped; a host slowed down by a loaded machine may lose a few more)
  const uint64_t droppedBeforeReading = vcam().stats(cam.name).framesDropped;
  vcam().requestStill(cam.name);
  ASSERT_TRUE(reader.runUntil([&] { return frames.size() >= 150; }, 20s));
  vcam().requestStill(cam.name, 2);
  // The clock and the frame count are taken together, so the rate check covers only the frames
  // that follow.
  const auto firstFrame = std::chrono::steady_clock::now();
  const size_t firstCount = frames.size();
  ASSERT_TRUE(reader.runUntil([&] { return frames.size() >= 300; }, 30s));
  const auto streamed = std::chrono::steady_clock::now() - firstFrame;
  // Read before cancelling, while the stream is still running and transfers are still queued.
  const auto streaming = vcam().stats(cam.name);
  EXPECT_TRUE(streaming.streaming);
  EXPECT_LE(streaming.urbsInFlight, 8u);  // completed ones wait to be reaped
  ASSERT_TRUE(reader.cancelAll(10s));

  // Frames can still complete during cancelAll, so the log is fetched afterwards to cover them
  // too.
  const std::vector<FrameRecord> log = vcam().frameLog(cam.name);
  expectFramesMatchLog(frames, log);
  // Byte for byte the file the camera took; files go round in name order (a
  // frame the camera had to drop because the host was late skips one).
  std::vector<size_t> stillAt;
  // Source index of the last ordinary frame; -1 until one has been seen. Stills leave it alone
  // because they come from their own directory.
  int previous = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    ASSERT_GE(log[i].sourceIndex, 0);
    const auto& source = frames[i].still ? stills : files;
    ASSERT_LT(static_cast<size_t>(log[i].sourceIndex), source.size());
    EXPECT_EQ(frames[i].bytes, source[static_cast<size_t>(log[i].sourceIndex)]);
    if (frames[i].still) {
      // Stills go round their own files: three stills over two files give the indexes 0, 1, 0.
      EXPECT_EQ(log[i].sourceIndex, static_cast<int>(stillAt.size() % stills.size()));
      stillAt.push_back(i);
    } else {
      if (previous >= 0) {
        // Only a change is required, not the next index, because a dropped frame makes the camera
        // skip a file.
        EXPECT_NE(log[i].sourceIndex, previous);
      } else {
        EXPECT_EQ(log[i].sourceIndex, 0) << "the first frame of a stream is the first file";
      }
      previous = log[i].sourceIndex;
    }
    // Unlike the file index, the sequence has to advance by exactly one between received frames,
    // so a gap here means a frame was lost on the way to the host.
    if (i > 0) {
      EXPECT_EQ(log[i].sequence, log[i - 1].sequence + 1) << "every frame sent arrived";
    }
  }
  ASSERT_EQ(stillAt.size(), 3u);
  // the still is the next frame the camera captures: only frames already in
  // the 8 transfers or the camera's buffer can come before it
  EXPECT_GE(stillAt[0], 40u);
  // The highest index accepted is 51: the 40 frames waited for, 8 for the reader's default
  // transfers and 3 more.
  EXPECT_LE(stillAt[0], 40u + 8 + 2 + 1);
  // The second request asked for two stills, and no ordinary frame may come between them.
  EXPECT_EQ(stillAt[2], stillAt[1] + 1);
  EXPECT_GE(stillAt[1], 150u);

  // steady 30 fps: (n - 1) intervals between the first and the last frame,
  // and presentation times one interval (in 48 MHz ticks) apart
  const double seconds = std::chrono::duration<double>(streamed).count();
  // With 150 frames left this gives 5 s, and the limits below accept more than 4.25 s and less
  // than 8.5 s. The upper one is looser because a busy host can only make the stream slower.
  const double expected = (frames.size() - firstCount) / 30.0;
  EXPECT_GT(seconds, expected * 0.85);
  EXPECT_LT(seconds, expected * 1.5 + 1.0);
  std::vector<uint32_t> deltas;
  // The subtraction is unsigned, so a timestamp that wraps past 32 bits still gives the right
  // difference.
  for (size_t i = 1; i < frames.size(); ++i) deltas.push_back(frames[i].pts - frames[i - 1].pts);
  std::sort(deltas.begin(), deltas.end());
  // The median is used so that a few gaps left by dropped frames do not matter. One interval is
  // 48000000 / 30 = 1600000 ticks, with a tolerance of 1 %, or 16000.
  EXPECT_NEAR(deltas[deltas.size() / 2], 48000000 / 30, 48000000 / 30 / 100);
  EXPECT_EQ(reader.badPayloads(), 0u);
  const auto stats = vcam().stats(cam.name);
  // Allows one further drop for every five frames received, so 60 for 300 frames, on top of those
  // lost before reading began.
  EXPECT_LE(stats.framesDropped, droppedBeforeReading + frames.size() / 5) << "the camera kept up";
  EXPECT_EQ(stats.stillFramesSent, 3u);
  // Frames that were sent but cut off by the cancellation count for the camera and not for the
  // reader, hence no equality.
  EXPECT_GE(stats.framesSent, frames.size());
  EXPECT_GE(stats.payloadsSent, stats.framesSent);
  EXPECT_EQ(stats.urbsInFlight, 0u);
  EXPECT_EQ(stats.frameIndex, 3);
  // Frame intervals are in units of 100 ns: 10000000 / 30 = 333333.
  EXPECT_EQ(stats.frameInterval, 333333u);
  EXPECT_EQ(stats.streamStarts, 1u);
  // For a bulk camera chooseAlternate can return -1, as no packet size needs to hold a whole
  // payload there; the camera then stays on setting 0.
  EXPECT_EQ(stats.alternateSetting, std::max(0, stream.setup().alternate));
}

INSTANTIATE_TEST_SUITE_P(BulkAndIsochronous, EndpointStreamingTest,
                         testing::Values(ovtest::EndpointType::Bulk, ovtest::EndpointType::Isochronous),
                         [](const auto& info) {
                           return info.param == ovtest::EndpointType::Bulk ? "Bulk" : "Isochronous";
                         });

TEST_F(StreamingTest, IsochronousCameraOffersTheAlternateSettingTheFrameRateNeeds) {
  CameraSpec spec;
  spec.endpoint = ovtest::EndpointType::Isochronous;
  // Packets above 1024 bytes are made of several transactions per microframe, 3072 being 3 x 1024,
  // so this list also exercises that part of chooseAlternate.
  spec.isoPacketSizes = {128, 512, 1024, 2048, 3072};
  const auto cam = addCamera(spec);
  UvcSession session(0x04FC);
  std::vector<int> alternates;
  // The smaller size comes first, which the comparison of the two alternates after the loop relies
  // on. Stream and reader are destroyed at the end of each pass, so the second size starts from a
  // closed stream.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{640, 480}, {1920, 1080}}) {
    SCOPED_TRACE(width);
    uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, width, height, 30);
    vcamtest::LibuvcStream stream(session, ctrl);
    alternates.push_back(stream.setup().alternate);
    PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), {});
    reader.start();
    ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 5; }, 10s));
    EXPECT_EQ(vcam().stats(cam.name).alternateSetting, stream.setup().alternate);
    ASSERT_TRUE(reader.cancelAll(10s));
    int w = 0, h = 0;
    ASSERT_TRUE(vcamtest::jpegSize(reader.frames().back().bytes, w, h));
    EXPECT_EQ(w, width);
    // The reader is new in each pass and its frames count from zero, so the log has to begin with
    // this stream's first frame as well.
    expectFramesMatchLog(reader.frames(), vcam().frameLog(cam.name, true));
  }
  ASSERT_EQ(alternates.size(), 2u);
  EXPECT_LT(alternates[0], alternates[1]) << "a bigger frame needs more bandwidth";
  // Both streams were closed by their destructors when the loop ended.
  EXPECT_EQ(vcam().stats(cam.name).alternateSetting, 0) << "closing the stream returns to alternate 0";
}

// A 32768-byte payload needs eight transfers of 4096 bytes here. Only the first of them begins
// with a payload header, so the reader has to join them before it parses anything.
TEST_F(StreamingTest, TransfersSmallerThanAPayloadCarryItsContinuation) {
  CameraSpec spec;
  spec.pacing = ovtest::Pacing::AsFastAsPossible;
  spec.maxPayload = 32768;
  const auto cam = addCamera(spec);
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30);
  // The payload size must be the one asked for, or the ratio of payload to transfer this test
  // depends on would change.
  ASSERT_EQ(ctrl.dwMaxPayloadTransferSize, 32768u);
  vcamtest::LibuvcStream stream(session, ctrl);
  PayloadReader::Options options;
  options.transferSize = 4096;
  options.transfers = 16;
  PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), options);
  reader.start();
  ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 20; }, 20s));
  ASSERT_TRUE(reader.cancelAll(10s));
  expectFramesMatchLog(reader.frames(), vcam().frameLog(cam.name));
  int width = 0, height = 0;
  ASSERT_TRUE(vcamtest::jpegSize(reader.frames().back().bytes, width, height));
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  EXPECT_GT(reader.frames().back().payloads, 1) << "frames span several payloads";
}

TEST_F(StreamingTest, YuyvFramesAreUncompressedOfTheNegotiatedSize) {
  const auto cam = addCamera();
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_YUYV, 640, 480, 30);
  EXPECT_EQ(ctrl.bFormatIndex, 2);
  vcamtest::LibuvcStream stream(session, ctrl);
  PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), {});
  reader.start();
  ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 3; }, 10s));
  ASSERT_TRUE(reader.cancelAll(10s));
  for (const auto& frame : reader.frames()) {
    // YUYV takes two bytes per pixel, so each frame is 640 x 480 x 2 = 614400 bytes, whatever the
    // picture shows.
    EXPECT_EQ(frame.bytes.size(), 640u * 480 * 2);
    EXPECT_GT(frame.payloads, 1);
  }
  // Different pictures also give the log comparison its value: identical frames would hash alike
  // even if they arrived in the wrong order.
  EXPECT_NE(reader.frames()[0].bytes, reader.frames()[1].bytes) << "the counter moves";
  expectFramesMatchLog(reader.frames(), vcam().frameLog(cam.name));
}

TEST_F(StreamingTest, StillPairIsALargerThenASmallerJpegBothFlagged) {
  const auto cam = addCamera();
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  vcamtest::LibuvcStream stream(session, ctrl);
  PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), {});
  reader.start();
  // Waits for a few ordinary frames so that the pair is requested from a running stream.
  ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 3; }, 10s));
  vcam().requestStillPair(cam.name);
  ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 10; }, 10s));
  ASSERT_TRUE(reader.cancelAll(10s));
  const auto& frames = reader.frames();
  std::vector<size_t> stills;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].still) stills.push_back(i);
  // Exactly two stills must be found before their indexes are used below.
  ASSERT_EQ(stills.size(), 2u);
  EXPECT_EQ(stills[1], stills[0] + 1) << "back to back";
  int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  ASSERT_TRUE(vcamtest::jpegSize(frames[stills[0]].bytes, w1, h1));
  ASSERT_TRUE(vcamtest::jpegSize(frames[stills[1]].bytes, w2, h2));
  EXPECT_EQ(w1, 2592);
  EXPECT_EQ(h1, 1944);
  EXPECT_EQ(w2, 640);
  EXPECT_EQ(h2, 480);
  EXPECT_GT(frames[stills[0]].bytes.size(), frames[stills[1]].bytes.size());
}

TEST_F(StreamingTest, CancellingAllTransfersCompletesWithin200ms) {
  addCamera();
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 1920, 1080, 30);
  vcamtest::LibuvcStream stream(session, ctrl);
  // On a loaded machine one attempt can be slowed down by the scheduler; the
  // camera must allow it at least once in three. Sanitizers slow every
  // round trip of both processes down several times.
#ifdef OV_SANITIZER_BUILD
  const double limitMs = 1000;
#else
  const double limitMs = 200;
#endif
  std::vector<double> tookMs;
  // Makes up to three attempts and stops after the first one under the limit. The stream stays
  // open throughout, while each attempt gets a new reader with its own transfers.
  for (int attempt = 0; attempt < 3 && (tookMs.empty() || tookMs.back() >= limitMs); ++attempt) {
    PayloadReader::Options options;
    // Far more than the default of 8, so that a cost per cancelled transfer adds up to something
    // measurable.
    options.transfers = 100;
    PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), options);
    reader.start();
    ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 3; }, 10s));
    const auto elapsed = reader.cancelAll(10s);
    ASSERT_TRUE(elapsed) << "some transfers never came back";
    // Microseconds to milliseconds with the fraction kept: 153400 becomes 153.4.
    tookMs.push_back(elapsed->count() / 1000.0);
    // (a transfer that completed just before its cancellation comes back completed)
    EXPECT_GT(reader.statusCount(LIBUSB_TRANSFER_CANCELLED), 0);
    // Cancelling must not show up as another kind of failure; only completed and cancelled
    // transfers are expected.
    for (auto status : {LIBUSB_TRANSFER_ERROR, LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_TRANSFER_STALL,
                        LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_TRANSFER_OVERFLOW})
      EXPECT_EQ(reader.statusCount(status), 0) << status;
  }
  // The best attempt decides, since a slow one may be due to the machine.
  EXPECT_LT(*std::min_element(tookMs.begin(), tookMs.end()), limitMs) << "cancelling 100 transfers took (ms) "
                                                                     << testing::PrintToString(tookMs);
}

TEST_F(StreamingTest, SelectingAnAlternateSettingEndsTheTransfersOfTheOldOne) {
  CameraSpec spec;
  spec.endpoint = ovtest::EndpointType::Isochronous;
  addCamera(spec);
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  vcamtest::LibuvcStream stream(session, ctrl);
  PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), {});
  reader.start();
  ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 2; }, 10s));
  // like the kernel, which flushes the endpoint of the old setting
  ASSERT_EQ(libusb_set_interface_alt_setting(session.usbHandle(), 1, 0), 0);
  // Nothing is cancelled here: active() reaches zero only if each transfer ends with an error
  // status or is refused when it is submitted again.
  ASSERT_TRUE(reader.runUntil([&] { return reader.active() == 0; }, 5s)) << "transfers hang";
  // those in flight end; those that had just completed cannot be resubmitted
  EXPECT_GE(reader.statusCount(LIBUSB_TRANSFER_NO_DEVICE), 1);
  // A refusal may come back as one of several errors, so the three accepted codes are added up.
  int refused = 0;
  for (auto error : {LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_IO, LIBUSB_ERROR_INVALID_PARAM}) refused += reader.resubmitErrors(error);
  // The 8 is the default number of transfers. Each must be counted once, either as ended or as
  // refused; a smaller sum means one ended in some other way.
  EXPECT_EQ(reader.statusCount(LIBUSB_TRANSFER_NO_DEVICE) + refused, 8);
}

// Probe/commit with plain control transfers (a libuvc handle cannot be
// closed after an unplug with Debian's libusb 1.0.26).
void commitRaw(libusb_device_handle* handle, uint32_t& maxPayload) {
  ovtest::vcam::ProbeBlock probe;
  probe.formatIndex = 1;
  probe.frameIndex = 3;
  probe.frameInterval = 333333;
  std::vector<uint8_t> block = probe.serialize(26);
  // The block is sent as a probe, read back into the same buffer and then committed, so what is
  // committed is the camera's answer rather than the first request. The payload size is taken from
  // that answer.
  ASSERT_EQ(libusb_control_transfer(handle, 0x21, 0x01, 0x0100, 1, block.data(), 26, 1000), 26);
  ASSERT_EQ(libusb_control_transfer(handle, 0xA1, 0x81, 0x0100, 1, block.data(), 26, 1000), 26);
  maxPayload = ovtest::vcam::ProbeBlock::parse(block).maxPayloadTransferSize;
  ASSERT_EQ(libusb_control_transfer(handle, 0x21, 0x01, 0x0200, 1, block.data(), 26, 1000), 26);
}

TEST_F(StreamingTest, UnplugMidStreamEndsEveryTransferWithNoDevice) {
  const auto cam = addCamera();
  vcamtest::UsbContext usb;
  libusb_device_handle* handle = nullptr;
  // The new device may not be visible to libusb at once, so opening is repeated until it yields a
  // handle.
  ASSERT_TRUE(ovtest::waitUntil([&] { return (handle = libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A01)); }));
  // Without libuvc the test has to claim both interfaces itself before it sends requests and
  // submits transfers.
  ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
  ASSERT_EQ(libusb_claim_interface(handle, 1), 0);
  vcamtest::StreamSetup setup;
  commitRaw(handle, setup.maxPayload);
  {
    // The inner scope makes the reader free its transfers before the handle is closed further
    // down.
    PayloadReader::Options options;
    options.transfers = 16;
    PayloadReader reader(usb, handle, setup, options);
    reader.start();
    ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 5; }, 10s));
    // Removal runs on its own thread because this one has to keep handling libusb events, or the
    // ending transfers would not be seen.
    std::thread unplug([&] { ovtest::VirtualCamera().remove(cam.name); });
    // The result is kept and asserted only after the join: leaving the test with a joinable thread
    // would terminate the program.
    const bool ended = reader.runUntil([&] { return reader.active() == 0; }, 5s);
    unplug.join();
    ASSERT_TRUE(ended) << "transfers hang after the unplug";
    // All 16 transfers must be accounted for, whether they were in flight at the unplug or had
    // just completed.
    EXPECT_EQ(reader.endedByUnplug(), 16);
  }
  unsigned char byte = 0;
  // New requests on the old handle must fail for the same reason as the transfers.
  EXPECT_EQ(libusb_control_transfer(handle, 0x80, 0x08, 0, 0, &byte, 1, 1000), LIBUSB_ERROR_NO_DEVICE);
  libusb_release_interface(handle, 1);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
}

}  // namespace
