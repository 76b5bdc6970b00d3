#include <libuvc/libuvc.h>

#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "support/uvc_session.h"

namespace {

using namespace std::chrono_literals;
using ovtest::CameraSpec;
using vcamtest::PayloadReader;
using vcamtest::UvcSession;

class StreamingTest : public ovtest::VirtualCameraTest {};

TEST_F(StreamingTest, Smoke) {
  const auto cam = addCamera();
  UvcSession session(0x04FC);
  uvc_stream_ctrl_t ctrl = session.negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  vcamtest::LibuvcStream stream(session, ctrl);
  PayloadReader reader(session.usb(), session.usbHandle(), stream.setup(), {});
  reader.start();
  ASSERT_TRUE(reader.runUntil([&] { return reader.frames().size() >= 30; }, 10s));
  const auto elapsed = reader.cancelAll(1s);
  ASSERT_TRUE(elapsed);
  printf("cancel took %lld us, payloads %zu bad %zu\n", (long long)elapsed->count(), reader.payloads(), reader.badPayloads());
  const auto stats = vcam().stats(cam.name);
  printf("sent %llu frames %llu payloads\n", (unsigned long long)stats.framesSent, (unsigned long long)stats.payloadsSent);
}

}  // namespace
