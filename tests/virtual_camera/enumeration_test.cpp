// What libuvc, libusb and libudev see of the emulated bus: the cameras and
// their strings, their descriptors, hot-plug events and enumeration.
#include <libudev.h>
#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include <fmt/format.h>

#include "support/uvc_session.h"

namespace {

using namespace std::chrono_literals;
using ovtest::CameraSpec;
using ovtest::VideoFormat;

// Builds a spec with the given identity and defaults for everything else. std::nullopt leaves a
// string out, so the host finds no descriptor for it.
CameraSpec camera(uint16_t vendor, uint16_t product, std::optional<std::string> manufacturer,
                  std::optional<std::string> productName, std::optional<std::string> serial) {
  CameraSpec spec;
  spec.vendorId = vendor;
  spec.productId = product;
  spec.manufacturer = std::move(manufacturer);
  spec.product = std::move(productName);
  spec.serial = std::move(serial);
  return spec;
}

// libuvc and libudev return null for a missing string, and building a std::string from null is
// undefined.
std::string orNull(const char* s) { return s ? s : "<null>"; }

class EnumerationTest : public ovtest::VirtualCameraTest {};

TEST_F(EnumerationTest, LibuvcListsEveryCameraWithItsStringsByteForByte) {
  const std::vector<CameraSpec> specs = {
      camera(0x04FC, 0x5A01, "ORVEL \"Quoted\" \\ Maker", "Cam \\\\ \"A\"", "SN-\"1\"\\"),
      camera(0x04FC, 0x5A02, "ORVEL", "Camera B", std::nullopt),
      camera(0x1234, 0x0001, "Other Vendor", "Not Ours", "X9"),
  };
  for (const CameraSpec& spec : specs) addCamera(spec);

  vcamtest::UsbContext usb;
  uvc_context_t* ctx = nullptr;
  // libuvc borrows the context of usb here, so uvc_exit leaves it open and usb closes it
  // afterwards.
  ASSERT_EQ(uvc_init(&ctx, usb.get()), UVC_SUCCESS);
  uvc_device_t** list = nullptr;
  ASSERT_EQ(uvc_get_device_list(ctx, &list), UVC_SUCCESS);
  std::vector<std::string> seen;
  for (int i = 0; list[i]; ++i) {
    uvc_device_descriptor_t* d = nullptr;
    ASSERT_EQ(uvc_get_device_descriptor(list[i], &d), UVC_SUCCESS);
    // The strings belong to the descriptor, so they are copied into the line before it is freed.
    seen.push_back(fmt::format("{:04x}:{:04x} [{}] [{}] [{}]", d->idVendor, d->idProduct, orNull(d->manufacturer),
                               orNull(d->product), orNull(d->serialNumber)));
    uvc_free_device_descriptor(d);
  }
  uvc_free_device_list(list, 1);
  uvc_exit(ctx);
  // The order of the list is not checked; sorting the lines makes the comparison independent of
  // it.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "04fc:5a01 [ORVEL \"Quoted\" \\ Maker] [Cam \\\\ \"A\"] [SN-\"1\"\\]",
                      "04fc:5a02 [ORVEL] [Camera B] [<null>]",
                      "1234:0001 [Other Vendor] [Not Ours] [X9]",
                  }));
}

TEST_F(EnumerationTest, StringDescriptorsAreUtf16AndMissingOnesStall) {
  CameraSpec spec = camera(0x04FC, 0x5A03, "Caf\xc3\xa9", "\xe2\x80\x9cQuoted\xe2\x80\x9d", std::nullopt);
  addCamera(spec);
  vcamtest::UsbContext usb;
  libusb_device_handle* handle = nullptr;
  // The camera may take a moment to show up in this context. Up to 500 tries, 5 ms apart, give it
  // about 2.5 s.
  for (int tries = 0; !handle && tries < 500; ++tries) {
    handle = libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A03);
    if (!handle) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(handle, nullptr);
  unsigned char raw[256];
  // Four UTF-16 units after the two header bytes make 10; the two UTF-8 bytes of the last letter
  // become the single unit 0x00E9.
  ASSERT_EQ(libusb_get_string_descriptor(handle, 1, 0x0409, raw, sizeof raw), 10);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 10), (std::vector<uint8_t>{10, 3, 'C', 0, 'a', 0, 'f', 0, 0xE9, 0}));
  // Eight units here, as each curly quote is one: 2 + 16 = 18. The first unit is the opening
  // quote, U+201C.
  ASSERT_EQ(libusb_get_string_descriptor(handle, 2, 0x0409, raw, sizeof raw), 18);
  EXPECT_EQ(raw[2] | raw[3] << 8, 0x201C);
  // Index 3 would be the serial, which this spec leaves out, so the request stalls and
  // iSerialNumber is 0.
  EXPECT_EQ(libusb_get_string_descriptor(handle, 3, 0x0409, raw, sizeof raw), LIBUSB_ERROR_PIPE);
  libusb_device_descriptor dd{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle), &dd), 0);
  EXPECT_EQ(dd.iSerialNumber, 0);
  EXPECT_EQ(libusb_get_device_speed(libusb_get_device(handle)), LIBUSB_SPEED_HIGH);
  libusb_close(handle);
}

TEST_F(EnumerationTest, FormatDescriptorsListTheConfiguredFramesAndIntervals) {
  CameraSpec spec;
  // Each format lists its frames with their intervals in 100 ns units, then its still sizes. The
  // still size 2592x1944 must not turn up among the frames below.
  spec.formats = {{VideoFormat::Mjpeg, {{1920, 1080, {333333, 666666}}, {800, 600, {400000}}}, {{2592, 1944}}},
                  {VideoFormat::Yuyv, {{320, 240, {333333, 500000, 1000000}}}, {}}};
  addCamera(spec);
  vcamtest::UvcSession session(0x04FC);
  std::vector<std::string> described;
  for (const uvc_format_desc_t* f = uvc_get_format_descs(session.handle()); f; f = f->next) {
    for (const uvc_frame_desc_t* fr = f->frame_descs; fr; fr = fr->next) {
      std::string line = fmt::format("{}:{} {}x{}", f->bFormatIndex,
                                     f->bDescriptorSubtype == UVC_VS_FORMAT_MJPEG ? "mjpeg" : "uncompressed",
                                     fr->wWidth, fr->wHeight);
      // libuvc ends the interval list with a 0 and leaves the pointer null when a frame gives a
      // range instead of a list.
      for (const uint32_t* iv = fr->intervals; iv && *iv; ++iv) line += fmt::format(" {}", *iv);
      // The first configured interval is the default. The buffer is two bytes per pixel for both
      // formats: 800 x 600 x 2 = 960000.
      line += fmt::format(" default {} buffer {}", fr->dwDefaultFrameInterval, fr->dwMaxVideoFrameBufferSize);
      described.push_back(line);
    }
    if (f->bDescriptorSubtype == UVC_VS_FORMAT_UNCOMPRESSED) {
      // fourccFormat is the first four bytes of the format GUID, with no terminator, so the length
      // is passed.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->fourccFormat), 4), "YUY2");
    }
  }
  EXPECT_EQ(described, (std::vector<std::string>{
                           "1:mjpeg 1920x1080 333333 666666 default 333333 buffer 4147200",
                           "1:mjpeg 800x600 400000 default 400000 buffer 960000",
                           "2:uncompressed 320x240 333333 500000 1000000 default 333333 buffer 153600",
                       }));
}

// A libudev monitor of the "udev" source for USB devices.
class UdevMonitor {
 public:
  // udev_ is declared before monitor_, so it exists when the monitor is made from it. Events are
  // received only once this constructor has enabled them, so create the monitor before adding the
  // camera whose arrival it should see.
  UdevMonitor() : udev_(udev_new()), monitor_(udev_monitor_new_from_netlink(udev_, "udev")) {
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
    udev_monitor_enable_receiving(monitor_);
  }
  ~UdevMonitor() {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  struct Event {
    std::string action, syspath, devnode;
    std::map<std::string, std::string> attributes;
  };
  // Waits for one event. The result is empty when the timeout passes, when poll fails, or when
  // libudev has no device to give.
  std::optional<Event> next(std::chrono::milliseconds timeout = 5s) {
    pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    udev_device* d = udev_monitor_receive_device(monitor_);
    if (!d) return std::nullopt;
    Event e{udev_device_get_action(d), udev_device_get_syspath(d), orNull(udev_device_get_devnode(d)), {}};
    // Attributes are read from sysfs, where a removed device no longer has any. One that is absent
    // is left out of the map, so comparing whole maps also finds missing ones.
    if (e.action == "add") {
      for (const char* name : {"idVendor", "idProduct", "serial", "manufacturer", "product", "busnum", "devnum"})
        if (const char* v = udev_device_get_sysattr_value(d, name)) e.attributes[name] = v;
    }
    udev_device_unref(d);
    return e;
  }
  // The three matches apply together, and DEVTYPE keeps out the interfaces of a device. The vendor
  // must be written as in sysfs, four lowercase hex digits. The result holds syspaths, copied
  // before the enumeration that owns them is released.
  std::vector<std::string> enumerate(const char* vendor) {
    udev_enumerate* en = udev_enumerate_new(udev_);
    udev_enumerate_add_match_subsystem(en, "usb");
    udev_enumerate_add_match_property(en, "DEVTYPE", "usb_device");
    udev_enumerate_add_match_sysattr(en, "idVendor", vendor);
    udev_enumerate_scan_devices(en);
    std::vector<std::string> found;
    for (udev_list_entry* l = udev_enumerate_get_list_entry(en); l; l = udev_list_entry_get_next(l))
      found.push_back(udev_list_entry_get_name(l));
    udev_enumerate_unref(en);
    return found;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
};

TEST_F(EnumerationTest, UdevSeesArrivalAndRemovalWithTheAttributes) {
  UdevMonitor monitor;
  EXPECT_TRUE(monitor.enumerate("04fc").empty()) << "the emulator starts with no camera";
  const CameraSpec spec = camera(0x04FC, 0x5A10, "Maker \"M\" \\", "Caf\xc3\xa9 Cam", "S\\N\"1");
  const ovtest::CameraHandle cam = addCamera(spec);

  const auto added = monitor.next();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->action, "add");
  EXPECT_EQ(added->syspath, cam.syspath);
  EXPECT_EQ(added->devnode, cam.devnode);
  EXPECT_EQ(added->attributes, (std::map<std::string, std::string>{{"idVendor", "04fc"},
                                                                    {"idProduct", "5a10"},
                                                                    {"serial", "S\\N\"1"},
                                                                    {"manufacturer", "Maker \"M\" \\"},
                                                                    {"product", "Caf\xc3\xa9 Cam"},
                                                                    {"busnum", std::to_string(cam.busnum)},
                                                                    {"devnum", std::to_string(cam.devnum)}}));
  EXPECT_EQ(monitor.enumerate("04fc"), std::vector<std::string>{cam.syspath});

  vcam().remove(cam.name);
  const auto removed = monitor.next();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->action, "remove");
  EXPECT_EQ(removed->syspath, cam.syspath);
  EXPECT_TRUE(monitor.enumerate("04fc").empty()) << "sysfs is gone once remove() returns";
  // The last part of syspath is the device's name under /sys/bus/usb/devices; the stream tests
  // false when the file cannot be opened.
  EXPECT_FALSE(std::ifstream("/sys/bus/usb/devices/" + cam.syspath.substr(cam.syspath.rfind('/') + 1) + "/idVendor"));
}

// Runs while libusb handles events: first counts arrivals, second departures. Returning 0 keeps
// the callback registered; 1 would remove it.
int LIBUSB_CALL countHotplug(libusb_context*, libusb_device*, libusb_hotplug_event event, void* data) {
  auto* counts = static_cast<std::pair<int, int>*>(data);
  (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? counts->first : counts->second)++;
  return 0;
}

TEST_F(EnumerationTest, LibusbHotplugSeesCamerasComeAndGoAndOpenFailsAfterUnplug) {
  vcamtest::UsbContext usb;
  std::pair<int, int> counts;
  libusb_hotplug_callback_handle callback = 0;
  // Without the enumerate flag the callback hears only of changes from now on, so a camera that
  // was already present would not be counted.
  ASSERT_EQ(libusb_hotplug_register_callback(
                usb.get(),
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                LIBUSB_HOTPLUG_NO_FLAGS, 0x04FC, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, countHotplug,
                &counts, &callback),
            LIBUSB_SUCCESS);
  const auto cam = addCamera();
  // The callback fires only while events are handled, so the wait has to pump them.
  EXPECT_TRUE(ovtest::waitUntil([&] {
    usb.handleEvents();
    return counts.first == 1;
  }));
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A01);
  ASSERT_NE(handle, nullptr);
  unsigned char byte = 0;
  EXPECT_EQ(libusb_control_transfer(handle, 0x80, 0x08, 0, 0, &byte, 1, 1000), 1);  // GET_CONFIGURATION
  vcam().remove(cam.name);
  EXPECT_TRUE(ovtest::waitUntil([&] {
    usb.handleEvents();
    return counts.second == 1;
  }));
  // The handle outlives the device: calls on it report the loss, and it still has to be closed.
  EXPECT_EQ(libusb_control_transfer(handle, 0x80, 0x08, 0, 0, &byte, 1, 1000), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(handle);
  EXPECT_EQ(libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A01), nullptr);
  libusb_hotplug_deregister_callback(usb.get(), callback);
}

TEST_F(EnumerationTest, InterfacesAreClaimedByOneConnectionAtATime) {
  addCamera();
  // Each context opens the device for itself, so the two handles compete for the interfaces as two
  // programs would.
  vcamtest::UsbContext first, second;
  libusb_device_handle* a = nullptr;
  ASSERT_TRUE(ovtest::waitUntil([&] { return (a = libusb_open_device_with_vid_pid(first.get(), 0x04FC, 0x5A01)); }));
  libusb_device_handle* b = libusb_open_device_with_vid_pid(second.get(), 0x04FC, 0x5A01);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(libusb_claim_interface(a, 1), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_claim_interface(b, 1), LIBUSB_ERROR_BUSY);
  // Claims are per interface: a holding 1 does not keep b from 0.
  EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_SUCCESS);
  libusb_release_interface(a, 1);
  EXPECT_EQ(libusb_claim_interface(b, 1), LIBUSB_SUCCESS);
  libusb_close(a);
  libusb_close(b);
}

}  // namespace
