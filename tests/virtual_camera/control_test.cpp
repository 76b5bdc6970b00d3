// Controls through libuvc: the register table, the button, the SET_CUR log,
// stalls, probe/commit of every configured size, and a held control request.
#include <libuvc/libuvc.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "support/uvc_session.h"

namespace {

using namespace std::chrono_literals;
using ovtest::CameraSpec;
using ovtest::VideoFormat;
using Clock = std::chrono::steady_clock;

class ControlTest : public ovtest::VirtualCameraTest {};

// Reads the 8-byte register at unit 1, selector 3. The array starts as zeros, the same as a
// released button, so a failed read is told apart by the expectation on the returned length and
// not by the value.
std::array<uint8_t, 8> readButton(uvc_device_handle_t* devh) {
  std::array<uint8_t, 8> value{};
  EXPECT_EQ(uvc_get_ctrl(devh, 1, 3, value.data(), 8, UVC_GET_CUR), 8);
  return value;
}

// Each read sends a new GET_CUR, so the test sees the register change between calls within one
// open session.
TEST_F(ControlTest, ButtonRegisterFollowsPressAndRelease) {
  const auto cam = addCamera();
  vcamtest::UvcSession session(0x04FC);
  EXPECT_EQ(readButton(session.handle()), (std::array<uint8_t, 8>{}));
  vcam().pressButton(cam.name);
  EXPECT_EQ(readButton(session.handle()), (std::array<uint8_t, 8>{0x7A, 0x60, 0, 0, 0, 0, 0, 0}));
  vcam().releaseButton(cam.name);
  EXPECT_EQ(readButton(session.handle()), (std::array<uint8_t, 8>{}));
  uint8_t info = 0, length[2] = {};
  EXPECT_EQ(uvc_get_ctrl(session.handle(), 1, 3, &info, 1, UVC_GET_INFO), 1);
  // Bits 0 and 1 of the GET_INFO answer say that the register supports GET and SET.
  EXPECT_EQ(info, 0x03);
  EXPECT_EQ(uvc_get_ctrl(session.handle(), 1, 3, length, 2, UVC_GET_LEN), 2);
  // GET_LEN sends the length low byte first, so 8 is in length[0].
  EXPECT_EQ(length[0], 8);
}

// Through plain libusb: libuvc 0.0.6 submits a status transfer at uvc_open
// and frees it at uvc_close without cancelling it, which leaks its URB.
TEST_F(ControlTest, StatusEndpointReportsButtonEvents) {
  CameraSpec spec;
  spec.statusEndpoint = true;
  const auto cam = addCamera(spec);
  vcamtest::UsbContext usb;
  libusb_device_handle* handle = nullptr;
  // Opening is tried again until it succeeds, because a newly added camera may take a moment to
  // show up on the bus.
  ASSERT_TRUE(ovtest::waitUntil([&] { return (handle = libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A01)); }));
  // Interface 0 must be claimed before a transfer can be submitted to its interrupt endpoint.
  ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
  struct Event {
    // libusb's transfer statuses start at 0, so -1 means that the callback has not run yet.
    int status = -1;
    std::vector<uint8_t> data;
  } event;
  uint8_t buffer[16];
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  // Resets the event and submits the one shared transfer again. The earlier submission must have
  // completed first, and buffer and event must outlive the transfer because libusb writes to them
  // later.
  const auto waitForEvent = [&] {
    event = {};
    libusb_fill_interrupt_transfer(
        transfer, handle, 0x82, buffer, sizeof buffer,
        [](libusb_transfer* t) {
          // Runs while usb.handleEvents processes events, so event changes only during those
          // calls.
          auto* e = static_cast<Event*>(t->user_data);
          e->status = t->status;
          e->data.assign(t->buffer, t->buffer + t->actual_length);
        },
        &event, 0);
    EXPECT_EQ(libusb_submit_transfer(transfer), 0);
  };
  waitForEvent();
  // Gives an unwanted event 100 ms to arrive; the transfer then stays submitted and catches the
  // press below.
  usb.handleEvents(std::chrono::milliseconds(100));
  EXPECT_EQ(event.status, -1) << "no event before the button moves";
  vcam().pressButton(cam.name);
  ASSERT_TRUE(ovtest::waitUntil([&] {
    usb.handleEvents();
    return event.status >= 0;
  }));
  EXPECT_EQ(event.data, (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x01}));  // streaming interface, button, pressed
  vcam().releaseButton(cam.name);
  waitForEvent();  // an event that came while no transfer waited is kept for the next one
  ASSERT_TRUE(ovtest::waitUntil([&] {
    usb.handleEvents();
    return event.status >= 0;
  }));
  EXPECT_EQ(event.data, (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x00}));
  // Freeing is allowed only for a transfer that is not in flight; the wait above has seen the last
  // submission complete.
  libusb_free_transfer(transfer);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
}

TEST_F(ControlTest, FiveByteWriteToSelector13IsLoggedExactly) {
  const auto cam = addCamera();
  vcamtest::UvcSession session(0x04FC);
  // Drops anything logged up to here, so that the single record expected below can only come from
  // the writes that follow.
  vcam().clearSetCurLog(cam.name);
  uint8_t validate[5] = {0x01, 0x22, 0x7A, 0x60, 0xFF};
  EXPECT_EQ(uvc_set_ctrl(session.handle(), 1, 13, validate, 5), 5);
  uint8_t four[4] = {9, 9, 9, 9};
  // A stalled request comes back from libuvc as UVC_ERROR_PIPE. The refused write must neither
  // change the value read back next nor appear in the log.
  EXPECT_EQ(uvc_set_ctrl(session.handle(), 1, 13, four, 4), UVC_ERROR_PIPE) << "the register is 5 bytes";
  uint8_t back[5] = {};
  EXPECT_EQ(uvc_get_ctrl(session.handle(), 1, 13, back, 5, UVC_GET_CUR), 5);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(validate, validate + 5));
  // The second argument empties the log as it is read, which the last check of this test relies
  // on.
  const auto log = vcam().setCurLog(cam.name, true);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (ovtest::SetCurRecord{0, 1, 13, {0x01, 0x22, 0x7A, 0x60, 0xFF}}));
  EXPECT_TRUE(vcam().setCurLog(cam.name).empty()) << "cleared in the same call";
}

TEST_F(ControlTest, UnknownUnitsAndSelectorsStall) {
  addCamera();
  vcamtest::UvcSession session(0x04FC);
  uint8_t value[8] = {};
  // Covers both an absent selector on a unit that answers elsewhere (1/0x20) and units that this
  // camera has no registers for.
  for (const auto& [unit, selector] : std::vector<std::pair<uint8_t, uint8_t>>{{2, 3}, {1, 0x20}, {3, 3}, {42, 1}}) {
      SCOPED_TRACE(testing::Message() << int(unit) << "/" << int(selector));
      EXPECT_EQ(uvc_get_ctrl(session.handle(), unit, selector, value, 8, UVC_GET_CUR), UVC_ERROR_PIPE);
      EXPECT_EQ(uvc_set_ctrl(session.handle(), unit, selector, value, 8), UVC_ERROR_PIPE);
  }
  // A stall on the control endpoint ends with the next setup packet, so an ordinary read must work
  // without any reset.
  EXPECT_EQ(readButton(session.handle()).size(), 8u) << "the pipe works after stalls";
}

TEST_F(ControlTest, ConfiguredRegistersAnswerWithTheirValues) {
  CameraSpec spec;
  // Unit 2, selector 1, with info 0x03 and a length of 2. The third value is the maximum, and the
  // empty last one is the resolution, so GET_RES stalls.
  spec.controls.push_back({2, 1, 0x03, 2, {0x10, 0x00}, {0x00, 0x00}, {0xFF, 0x00}, {0x10, 0x00}, {}});
  addCamera(spec);
  vcamtest::UvcSession session(0x04FC);
  uint8_t value[2] = {};
  EXPECT_EQ(uvc_get_ctrl(session.handle(), 2, 1, value, 2, UVC_GET_MAX), 2);
  EXPECT_EQ(value[0], 0xFF);
  EXPECT_EQ(uvc_get_ctrl(session.handle(), 2, 1, value, 2, UVC_GET_RES), UVC_ERROR_PIPE) << "no GET_RES value";
  uint8_t set[2] = {0x42, 0x00};
  EXPECT_EQ(uvc_set_ctrl(session.handle(), 2, 1, set, 2), 2);
  EXPECT_EQ(uvc_get_ctrl(session.handle(), 2, 1, value, 2, UVC_GET_CUR), 2);
  EXPECT_EQ(value[0], 0x42);
}

// The parameter is the camera's bcdUvc, so the same negotiation runs with both lengths of probe
// block.
class NegotiationTest : public ControlTest, public testing::WithParamInterface<uint16_t> {};

TEST_P(NegotiationTest, EveryConfiguredSizeAndRateNegotiates) {
  CameraSpec spec;
  spec.bcdUvc = GetParam();
  spec.clockFrequency = 30000000;
  addCamera(spec);
  vcamtest::UvcSession session(0x04FC);
  for (size_t f = 0; f < spec.formats.size(); ++f) {
    const auto& format = spec.formats[f];
    for (size_t i = 0; i < format.frames.size(); ++i) {
      const auto& frame = format.frames[i];
      for (uint32_t interval : frame.intervals) {
        // Intervals count units of 100 ns and libuvc takes whole frames per second: 10000000 /
        // 333333 gives 30 after integer division.
        const int fps = static_cast<int>(10000000 / interval);
        SCOPED_TRACE(testing::Message() << frame.width << "x" << frame.height << "@" << fps);
        uvc_stream_ctrl_t ctrl{};
        ASSERT_EQ(uvc_get_stream_ctrl_format_size(
                      session.handle(), &ctrl,
                      format.format == VideoFormat::Mjpeg ? UVC_FRAME_FORMAT_MJPEG : UVC_FRAME_FORMAT_YUYV,
                      frame.width, frame.height, fps),
                  UVC_SUCCESS);
        // Descriptor indexes start at 1 while the loops count from 0.
        EXPECT_EQ(ctrl.bFormatIndex, f + 1);
        EXPECT_EQ(ctrl.bFrameIndex, i + 1);
        EXPECT_EQ(ctrl.dwFrameInterval, interval);
        // The camera allows two bytes per pixel for MJPEG as well as for YUYV, so 640x480 gives
        // 614400.
        EXPECT_EQ(ctrl.dwMaxVideoFrameSize, uint32_t{frame.width} * frame.height * 2);
        EXPECT_EQ(ctrl.dwMaxPayloadTransferSize, 262144u);
        // The 26-byte block has no clock field, so for UVC 1.0 this value cannot have come from
        // the probe itself.
        EXPECT_EQ(ctrl.dwClockFrequency, 30000000u);
      }
    }
  }
  uvc_stream_ctrl_t ctrl{};
  // libuvc looks for size and rate in the descriptors it has parsed, so a mode the camera does not
  // list gives an error and no stream settings.
  EXPECT_EQ(uvc_get_stream_ctrl_format_size(session.handle(), &ctrl, UVC_FRAME_FORMAT_MJPEG, 800, 600, 30),
            UVC_ERROR_INVALID_MODE);
  EXPECT_EQ(uvc_get_stream_ctrl_format_size(session.handle(), &ctrl, UVC_FRAME_FORMAT_MJPEG, 640, 480, 60),
            UVC_ERROR_INVALID_MODE);
}

INSTANTIATE_TEST_SUITE_P(Uvc10And11, NegotiationTest, testing::Values(0x0100, 0x0110),
                         [](const auto& info) { return info.param == 0x0100 ? "Probe26" : "Probe34"; });

TEST_F(ControlTest, StallControlFaultHoldsMatchingRequestsForItsDuration) {
  const auto cam = addCamera();
  vcamtest::UvcSession session(0x04FC);
  ovtest::ControlMatch match;
  match.unit = 1;
  match.selector = 3;
  // Holds one request, and only at unit 1, selector 3, for 1500 ms; the final 1 is the number of
  // requests to hold.
  vcam().setFault(cam.name, ovtest::Fault::stallControl(1500ms, match, 1));

  uint8_t other[5] = {};
  auto start = Clock::now();
  EXPECT_EQ(uvc_get_ctrl(session.handle(), 1, 13, other, 5, UVC_GET_CUR), 5);
  EXPECT_LT(Clock::now() - start, 1000ms) << "other registers answer at once";

  start = Clock::now();
  EXPECT_EQ(readButton(session.handle()), (std::array<uint8_t, 8>{}));
  const auto held = Clock::now() - start;
  // The lower bound leaves 100 ms for timer differences; the upper one is wide so that a slow
  // machine does not fail the test.
  EXPECT_GE(held, 1400ms);
  EXPECT_LT(held, 6000ms);

  start = Clock::now();
  readButton(session.handle());
  EXPECT_LT(Clock::now() - start, 1000ms) << "the fault held one request only";
}

TEST_F(ControlTest, StallControlWithoutDurationHoldsUntilCleared) {
  const auto cam = addCamera();
  vcamtest::UvcSession session(0x04FC);
  // No match is given, so the fault applies to any register, and a duration of 0 means that it
  // lasts until clearFault.
  vcam().setFault(cam.name, ovtest::Fault::stallControl(0ms));
  const auto start = Clock::now();
  // The read below blocks the test's own thread, so another thread has to clear the fault. It uses
  // its own VirtualCamera object and does not share the fixture's.
  std::thread clearer([&] {
    ovtest::VirtualCamera own;
    // The camera reports the request it holds.
    EXPECT_TRUE(ovtest::waitUntil([&] { return own.stats(cam.name).controlsHeld == 1; }));
    // The request is already held when this pause begins, so the read must take at least about 700
    // ms; the check below asks for 600.
    std::this_thread::sleep_for(700ms);
    own.clearFault(cam.name, ovtest::FaultKind::StallControl);
  });
  uint8_t value[8] = {};
  // Once the fault is cleared, the held request completes with its 8 bytes and does not fail.
  EXPECT_EQ(uvc_get_ctrl(session.handle(), 1, 3, value, 8, UVC_GET_CUR), 8);
  clearer.join();
  EXPECT_GE(Clock::now() - start, 600ms);
  // Neither a transfer nor a held request may remain once the answer has arrived.
  EXPECT_EQ(vcam().stats(cam.name).urbsInFlight, 0u);
  EXPECT_EQ(vcam().stats(cam.name).controlsHeld, 0u);
}

}  // namespace
