#include <libuvc/libuvc.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"

namespace {

using ovtest::CameraSpec;

class EnumerationTest : public ovtest::VirtualCameraTest {};

TEST_F(EnumerationTest, LibuvcListsTheCamera) {
  addCamera();
  uvc_context_t* ctx = nullptr;
  ASSERT_EQ(uvc_init(&ctx, nullptr), UVC_SUCCESS);
  uvc_device_t** list = nullptr;
  ASSERT_EQ(uvc_get_device_list(ctx, &list), UVC_SUCCESS);
  int count = 0;
  for (; list[count]; ++count) {
    uvc_device_descriptor_t* d = nullptr;
    ASSERT_EQ(uvc_get_device_descriptor(list[count], &d), UVC_SUCCESS);
    EXPECT_EQ(d->idVendor, 0x04FC);
    EXPECT_STREQ(d->product, "ORVEL Virtual Camera");
    uvc_free_device_descriptor(d);
  }
  EXPECT_EQ(count, 1);
  uvc_free_device_list(list, 1);
  uvc_exit(ctx);
}

}  // namespace
