// Every fault of the camera, as a program using libuvc and libusb sees it.
// (The held control request is in control_test.cpp.)
#include <libuvc/libuvc.h>

#include <atomic>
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
using ovtest::Fault;
using vcamtest::PayloadReader;
using vcamtest::ReceivedFrame;
using vcamtest::UvcSession;

// Sets one fault at a time, or two where they must interact, and checks what the host side gets:
// an error from libuvc or libusb, a transfer's status, or the bytes and flags of the assembled
// frames. Most tests also show the end of the fault, once its count is spent or it is cleared. The
// order of opening, negotiating and setting the fault matters, since it decides which request is
// the first to meet the fault. Frame tests feed the camera known files and use stream(), which
// makes a new stream start on each call, so index 0 is the first frame after the fault was set.
class FaultTest : public ovtest::VirtualCameraTest {
 protected:
  // A camera whose frames are the files of a directory, so that the bytes
  // every frame should have are known.
  ovtest::CameraHandle addDirectoryCamera(int files = 4) {
    files_ = vcamtest::writeJpegFiles(dir_.path(), files, 320, 240);
    CameraSpec spec;
    spec.source.kind = ovtest::FrameSourceKind::Directory;
    spec.source.directory = dir_.str();
    spec.pacing = ovtest::Pacing::AsFastAsPossible;
    spec.maxPayload = 8192;  // frames span several payloads
    return addCamera(spec);
  }
  // Streams until `count` frames have come (a few more may arrive before
  // the transfers are cancelled) and returns them.
  std::vector<ReceivedFrame> stream(UvcSession& session, size_t count) {
    // The negotiated size differs from the 320x240 files; the tests compare bytes and expect the
    // files unscaled.
    uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
    vcamtest::LibuvcStream stream(session, ctrl);
    // Declared after the stream, so the reader is destroyed first, while the stream it reads from
    // is still open.
    PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), {});
    reader.start();
    EXPECT_TRUE(reader.runUntil([&] { return reader.frames().size() >= count; }, 20s));
    EXPECT_TRUE(reader.cancelAll(10s));
    return reader.frames();
  }

  vcamtest::TempDir dir_;
  std::vector<std::vector<uint8_t>> files_;
};

TEST_F(FaultTest, RefusedCommitFailsTheStreamStartUntilCleared) {
  const auto cam = addCamera();
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  // Set after the negotiation, so that only the commit made by uvc_stream_open_ctrl meets it. Two
  // failures in a row show that a refusal does not use the fault up.
  vcam().setFault(cam.name, Fault::refuseCommit());
  uvc_stream_handle_t* handle = nullptr;
  EXPECT_EQ(uvc_stream_open_ctrl(session.handle(), &handle, &ctrl), UVC_ERROR_PIPE);
  EXPECT_EQ(uvc_stream_open_ctrl(session.handle(), &handle, &ctrl), UVC_ERROR_PIPE);
  EXPECT_FALSE(vcam().stats(cam.name).streaming);
  vcam().clearFault(cam.name, ovtest::FaultKind::RefuseCommit);
  ASSERT_EQ(uvc_stream_open_ctrl(session.handle(), &handle, &ctrl), UVC_SUCCESS);
  EXPECT_TRUE(vcam().stats(cam.name).streaming);
  uvc_stream_close(handle);
}

TEST_F(FaultTest, FirstStreamStartsFailThenTheCameraRecovers) {
  const auto cam = addCamera();
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  vcam().setFault(cam.name, Fault::failStreamStarts(2));
  uvc_stream_handle_t* handle = nullptr;
  EXPECT_EQ(uvc_stream_open_ctrl(session.handle(), &handle, &ctrl), UVC_ERROR_PIPE);
  EXPECT_EQ(uvc_stream_open_ctrl(session.handle(), &handle, &ctrl), UVC_ERROR_PIPE);
  ASSERT_EQ(uvc_stream_open_ctrl(session.handle(), &handle, &ctrl), UVC_SUCCESS) << "the third start works";
  uvc_stream_close(handle);
  // The two refused starts are not counted, only the third.
  EXPECT_EQ(vcam().stats(cam.name).streamStarts, 1u);
}

TEST_F(FaultTest, StartWithoutDataSendsNothingUntilTheNextStart) {
  const auto cam = addCamera();
  UvcSession session(0x04FC);
  // One start is affected, and unlike the refusals above it looks successful to the host: the
  // commit is accepted but no payload follows.
  vcam().setFault(cam.name, Fault::failStreamStarts(1, ovtest::StartFailure::NoData));
  {
    uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
    vcamtest::LibuvcStream stream(session, ctrl);
    PayloadReader::Options options;
    options.timeoutMs = 300;
    PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), options);
    reader.start();
    // The reader has eight transfers by default and each ends with its own timeout after 300 ms,
    // so eight timeouts mean that none of them got data.
    EXPECT_TRUE(reader.runUntil([&] { return reader.statusCount(LIBUSB_TRANSFER_TIMED_OUT) >= 8; }, 10s));
    EXPECT_EQ(reader.payloads(), 0u);
    EXPECT_TRUE(vcam().stats(cam.name).streaming) << "the commit itself succeeded";
  }
  // The inner scope has closed the first stream, so this is a second start, and the fault's count
  // of one is spent.
  EXPECT_GE(stream(session, 3).size(), 3u) << "the next start streams";
}

TEST_F(FaultTest, UrbsThatNeverCompleteTimeOutOrCancelAndStreamingResumesWhenCleared) {
  const auto cam = addCamera();
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  vcamtest::LibuvcStream stream(session, ctrl);
  // Set once the stream is open: the start itself works and only the URBs hang.
  vcam().setFault(cam.name, Fault::neverCompleteUrbs());
  {
    PayloadReader::Options options;
    options.timeoutMs = 300;
    PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), options);
    reader.start();
    // A transfer that timed out is not submitted again, so the active count falls to zero with
    // exactly eight timeouts.
    EXPECT_TRUE(reader.runUntil([&] { return reader.active() == 0; }, 10s));
    EXPECT_EQ(reader.statusCount(LIBUSB_TRANSFER_TIMED_OUT), 8);
  }
  PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), {});
  reader.start();
  EXPECT_FALSE(reader.runUntil([&] { return reader.payloads() > 0; }, 300ms));
  // Eight, not sixteen: the timed-out URBs of the first reader are gone and only this reader's are
  // held.
  EXPECT_EQ(vcam().stats(cam.name).urbsInFlight, 8u);
  vcam().clearFault(cam.name, ovtest::FaultKind::NeverCompleteUrbs);
  // The same reader goes on without a new start, so clearing the fault is enough to get its stream
  // moving.
  EXPECT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 3; }, 10s));
  const auto took = reader.cancelAll(10s);
  EXPECT_TRUE(took);
}

TEST_F(FaultTest, RefusedStreamUrbsFailTheirSubmissionAfterThoseLetThroughUntilSpentOrCleared) {
  const auto cam = addCamera();
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  vcamtest::LibuvcStream stream(session, ctrl);
  // One submission of a single transfer: "" when accepted, else libusb's error.
  const auto submitOne = [&] {
    // A single transfer per call makes one call equal one submission, which lets the tests below
    // count refusals exactly.
    PayloadReader::Options one;
    one.transfers = 1;
    PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), one);
    try {
      reader.start();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };

  // A completed transfer is submitted again by the reader and would use up the fault's counts;
  // held URBs keep the numbering fixed.
  vcam().setFault(cam.name, Fault::neverCompleteUrbs());  // what the camera took stays in flight
  // Two are let through, then three refused: submissions 1 and 2 are the reader's, 3 to 5 fail in
  // the loop, and 6 is accepted again.
  vcam().setFault(cam.name, Fault::refuseStreamUrbs(2, 3));
  PayloadReader::Options two;
  two.transfers = 2;
  PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), two);
  reader.start();  // the two let through
  for (int i = 0; i < 3; ++i) EXPECT_EQ(submitOne(), "libusb_submit_transfer: LIBUSB_ERROR_IO") << "refusal " << i;
  EXPECT_EQ(vcam().stats(cam.name).urbsInFlight, 2u) << "a refused URB is not kept";
  // Only now that the three refusals are spent may the held URBs complete, as their resubmissions
  // would otherwise meet the refusals.
  vcam().clearFault(cam.name, ovtest::FaultKind::NeverCompleteUrbs);
  EXPECT_EQ(submitOne(), "") << "three refusals, then the camera takes URBs again";
  EXPECT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 2; }, 10s));

  // Without arguments nothing is let through first and the refusals do not run out; the clear ends
  // them.
  vcam().setFault(cam.name, Fault::refuseStreamUrbs());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(submitOne(), "libusb_submit_transfer: LIBUSB_ERROR_IO") << "refusal " << i;
  vcam().clearFault(cam.name, ovtest::FaultKind::RefuseStreamUrbs);
  EXPECT_EQ(submitOne(), "");
  EXPECT_TRUE(reader.cancelAll(10s));
}

TEST_F(FaultTest, RefusedClaimsFailTheOpenAfterThoseLetThroughUntilSpentOrCleared) {
  const auto cam = addCamera();
  // One open with libuvc on a context of its own: "" when it worked, else
  // why not, and how long it took.
  std::chrono::steady_clock::duration took{};
  // The session lives only inside the try block, so a successful open is closed again before the
  // next call, and the time measured includes that closing.
  const auto openOnce = [&] {
    const auto started = std::chrono::steady_clock::now();
    std::string result;
    try {
      UvcSession session(0x04FC);
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    took = std::chrono::steady_clock::now() - started;
    return result;
  };
  vcamtest::UsbContext usb;
  libusb_device_handle* handle = nullptr;
  // The assignment is the condition: the open is retried until it gives a handle, since the camera
  // may not be visible to libusb at once. Opening claims nothing, so this handle is unaffected by
  // the faults set later.
  ASSERT_TRUE(ovtest::waitUntil([&] { return (handle = libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A01)); }));

  vcam().setFault(cam.name, Fault::refuseClaim());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(openOnce(), "uvc_open: Busy") << "open " << i;
    EXPECT_LT(took, 2s) << "the open fails at once";
  }
  EXPECT_EQ(libusb_claim_interface(handle, 1), LIBUSB_ERROR_BUSY);
  vcam().clearFault(cam.name, ovtest::FaultKind::RefuseClaim);
  EXPECT_EQ(openOnce(), "") << "a refused open leaves nothing claimed";

  // One claim is let through, then two refused: the raw claim is the first, the two failing opens
  // are the second and third, and the fourth claim works. That last open succeeds although
  // interface 1 is still held here, because uvc_open claims the control interface, not the
  // streaming one.
  vcam().setFault(cam.name, Fault::refuseClaim(1, 2));
  EXPECT_EQ(libusb_claim_interface(handle, 1), 0) << "the claim let through";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(openOnce(), "uvc_open: Busy") << "refusal " << i;
  EXPECT_EQ(openOnce(), "") << "two refusals, then claims work again";
  EXPECT_EQ(libusb_release_interface(handle, 1), 0);
  libusb_close(handle);
}

// The held ioctl keeps its caller waiting and changes the setting only when
// it is answered; another program's requests are answered meanwhile, and
// only the ioctls the fault was given are held.
TEST_F(FaultTest, StallSetInterfaceHoldsTheIoctlWhileOthersAreServed) {
  CameraSpec spec;
  // With an isochronous endpoint the streaming interface has an alternate setting 1 to switch to.
  spec.endpoint = ovtest::EndpointType::Isochronous;
  const auto cam = addCamera(spec);
  vcamtest::UsbContext usb;
  libusb_device_handle* handle = nullptr;
  ASSERT_TRUE(ovtest::waitUntil([&] { return (handle = libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A01)); }));
  // libusb changes the setting of an interface only for a handle that has claimed it.
  ASSERT_EQ(libusb_claim_interface(handle, 1), 0);
  UvcSession other(0x04FC);

  vcam().setFault(cam.name, Fault::stallSetInterface(1500ms, 1));
  std::atomic<bool> answered{false};
  std::chrono::steady_clock::duration took{};
  // The call blocks for the whole hold, so it needs a thread of its own. took is a plain variable:
  // it is written there and read here only after the join.
  std::thread setter([&] {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_set_interface_alt_setting(handle, 1, 1), 0);
    took = std::chrono::steady_clock::now() - started;
    answered.store(true);
  });
  // Waits until the ioctl is really held, so that the checks up to the join fall within the 1500
  // ms.
  EXPECT_TRUE(ovtest::waitUntil([&] { return vcam().stats(cam.name).setInterfacesHeld == 1; }, 5s));
  EXPECT_EQ(vcam().stats(cam.name).alternateSetting, 0) << "the setting changes when the ioctl is answered";
  uint8_t value[8] = {};
  EXPECT_EQ(uvc_get_ctrl(other.handle(), 1, 3, value, 8, UVC_GET_CUR), 8);
  EXPECT_FALSE(answered.load()) << "the other connection was answered only after the held ioctl";
  setter.join();
  // 100 ms below the 1500 ms asked for, as a margin for the timing.
  EXPECT_GE(took, 1400ms);
  EXPECT_EQ(vcam().stats(cam.name).alternateSetting, 1);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(libusb_set_interface_alt_setting(handle, 1, 0), 0);
  // A second hold would take 1500 ms, so staying under 1000 ms rules it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms) << "the fault held one ioctl only";
  const ovtest::CameraStats stats = vcam().stats(cam.name);
  // Still 1 after the held ioctl was answered: the value counts the holds so far, not those in
  // progress.
  EXPECT_EQ(stats.setInterfacesHeld, 1u);
  EXPECT_EQ(stats.alternateSetting, 0);
  EXPECT_EQ(libusb_release_interface(handle, 1), 0);
  libusb_close(handle);
}

TEST_F(FaultTest, FrameFaultsShowInTheFramesTheHostAssembles) {
  const auto cam = addDirectoryCamera();
  UvcSession session(0x04FC);
  vcam().setFault(cam.name, Fault::payloadError(2));
  // At least six frames: the first two carry the error, and those after them show that the count
  // of two is spent.
  std::vector<ReceivedFrame> frames = stream(session, 6);
  EXPECT_TRUE(frames[0].error && frames[1].error);
  EXPECT_FALSE(frames[2].error || frames[3].error);

  // Empties the log so that its entry 0 is the truncated frame of the next stream.
  vcam().clearFrameLog(cam.name);
  vcam().setFault(cam.name, Fault::truncateFrame(1));
  frames = stream(session, 3);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames[0].endOfFrame);
  // Half the file, rounded down: of 5001 bytes the first 2500 arrive. The frame is still ended
  // properly, so the host cannot tell from the end-of-frame flag that it is short.
  EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(files_[0].begin(), files_[0].begin() + files_[0].size() / 2));
  EXPECT_EQ(frames[1].bytes, files_[1]);
  EXPECT_TRUE(vcam().frameLog(cam.name)[0].truncated);

  vcam().setFault(cam.name, Fault::dropEndOfFrame(1));
  frames = stream(session, 3);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_FALSE(frames[0].endOfFrame) << "ended by the next frame id only";
  // No byte is lost, only the flag. The source also begins again with its first file at each
  // stream start, which is why files_[0] is expected here once more.
  EXPECT_EQ(frames[0].bytes, files_[0]);
  EXPECT_TRUE(frames[1].endOfFrame);
  EXPECT_NE(frames[0].fid, frames[1].fid);

  vcam().setFault(cam.name, Fault::corruptJpeg(1));
  frames = stream(session, 3);
  int w = 0, h = 0;
  // The size is unchanged, so only decoding the frame reveals the damage.
  EXPECT_EQ(frames[0].bytes.size(), files_[0].size());
  EXPECT_FALSE(vcamtest::jpegSize(frames[0].bytes, w, h)) << "undecodable";
  EXPECT_TRUE(vcamtest::jpegSize(frames[1].bytes, w, h));
  EXPECT_EQ(frames[1].bytes, files_[1]);
}

TEST_F(FaultTest, FrameFaultWithoutCountLastsUntilCleared) {
  const auto cam = addDirectoryCamera();
  UvcSession session(0x04FC);
  // A count of 0 sets no limit, so every frame received carries the error until the clear.
  vcam().setFault(cam.name, Fault::payloadError(0));
  for (const auto& f : stream(session, 5)) EXPECT_TRUE(f.error);
  vcam().clearFaults(cam.name);
  for (const auto& f : stream(session, 5)) EXPECT_FALSE(f.error);
}

TEST_F(FaultTest, UnplugMidStreamCutsAFrameAndEndsEveryTransferWithNoDevice) {
  const auto cam = addDirectoryCamera();
  vcam().setFault(cam.name, Fault::unplugMidStream(10));
  vcamtest::UsbContext usb;
  libusb_device_handle* handle = nullptr;
  ASSERT_TRUE(ovtest::waitUntil([&] { return (handle = libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A01)); }));
  ASSERT_EQ(libusb_claim_interface(handle, 1), 0);
  // Commits the stream by hand, as this test uses libusb without libuvc. The transfer returns the
  // bytes sent, so 26 means the camera took the whole block.
  ovtest::vcam::ProbeBlock probe;
  probe.formatIndex = 1;
  probe.frameIndex = 3;
  std::vector<uint8_t> block = probe.serialize(26);
  ASSERT_EQ(libusb_control_transfer(handle, 0x21, 0x01, 0x0200, 1, block.data(), 26, 1000), 26);
  vcamtest::StreamSetup setup;
  // Must match the payload size that addDirectoryCamera gave the camera.
  setup.maxPayload = 8192;
  {
    PayloadReader::Options options;
    options.transfers = 16;
    PayloadReader reader(usb, handle, setup, options);
    reader.start();
    ASSERT_TRUE(reader.runUntil([&] { return reader.active() == 0; }, 10s)) << "transfers hang";
    // All sixteen transfers must end through the unplug; one that timed out or stayed active would
    // be a hang for a real program.
    EXPECT_EQ(reader.endedByUnplug(), 16);
    ASSERT_EQ(reader.frames().size(), 10u) << "ten whole frames, the eleventh cut";
    // The source goes round its four files: frame 5 is files_[1] and frame 9 is files_[1] again.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(reader.frames()[i].bytes, files_[i % files_.size()]);
  }
  // The camera may leave the list a little after the transfers end, hence the wait. The handle
  // outlives the device and still has to be closed.
  EXPECT_TRUE(ovtest::waitUntil([&] { return vcam().cameras().empty(); }));
  libusb_release_interface(handle, 1);
  libusb_close(handle);
}

}  // namespace
