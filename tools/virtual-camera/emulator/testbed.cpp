/*
 * Presents a camera to libusb and libudev as a USB device inside umockdev's private root
 * directory. placementFor() derives the names under which a device is known, and the same
 * placement must be used to add and to remove it. Adding writes the descriptors and strings
 * straight into the root directory, then lets umockdev create the remaining attributes and
 * announce the device. Failures while adding throw, while failures in detaching or in unlinking
 * the node are only logged.
 */
#include "emulator/testbed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ovtest::vcam {

namespace {

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // After a failed open the stream is already in its error state and write does nothing, so the
  // single check below covers both steps.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writeText(const std::string& path, const std::string& text) {
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

// Bus 1, device 2 gives port 1: sysname "1-1" and node /dev/bus/usb/001/002. Device numbers have
// to start at 2, because 1 would yield port 0 and 0 would wrap around in the unsigned subtraction.
UsbPlacement placementFor(unsigned busnum, unsigned devnum) {
  UsbPlacement p;
  p.busnum = busnum;
  p.devnum = devnum;
  p.sysname = fmt::format("{}-{}", busnum, devnum - 1);
  p.syspath = fmt::format("/sys/devices/pci0000:00/0000:00:14.0/usb{}/{}", busnum, p.sysname);
  p.devnode = fmt::format("/dev/bus/usb/{:03}/{:03}", busnum, devnum);
  return p;
}

Testbed::Testbed() {
  testbed_ = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
  // Only true once the testbed exists: /sys is then the testbed's.
  if (!umockdev_in_mock_environment()) {
    // The destructor does not run for a constructor that throws, so the reference is dropped here.
    g_object_unref(testbed_);
    throw std::runtime_error("the umockdev preload library is not loaded (LD_PRELOAD=libumockdev-preload.so.0)");
  }
}

Testbed::~Testbed() {
  if (testbed_) g_object_unref(testbed_);
}

void Testbed::attachIoctl(const std::string& devnode, UMockdevIoctlBase* handler) {
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), handler, &error)) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error(fmt::format("cannot attach the usbfs emulation to {}: {}", devnode, message));
  }
}

void Testbed::detachIoctl(const std::string& devnode) {
  GError* error = nullptr;
  if (!umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), &error)) {
    spdlog::warn("detaching {}: {}", devnode, error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

void Testbed::addUsbDevice(const UsbPlacement& where, const CameraSpec& spec, const DescriptorSet& descriptors) {
  // Binary attributes first: the "add" uevent is sent by add_devicev, and a
  // listener may read them as soon as it arrives.
  const std::string dir = hostPath(where.syspath);
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + dir);
  writeFile(dir + "/descriptors", descriptors.sysfsDescriptors());
  const std::pair<const char*, const std::optional<std::string>*> strings[] = {
      {"manufacturer", &spec.manufacturer}, {"product", &spec.product}, {"serial", &spec.serial}};
  // A string the spec leaves unset gets no file at all, which is how sysfs shows a device without
  // that string descriptor.
  for (const auto& [name, value] : strings)
    if (*value) writeText(dir + "/" + name, **value + "\n");

  // Each bus has 128 minors: bus 1, device 2 is minor 1, and bus 2, device 3 is 128 + 2 = 130. The
  // "dev" attribute and the MINOR property both take this value and have to agree.
  const unsigned minor = (where.busnum - 1) * 128 + (where.devnum - 1);
  // The formats follow sysfs, including the padding: bNumInterfaces is two characters wide, and a
  // bcdUsb of 0x0200 becomes " 2.00". The class triple ef/02/01 appears again in decimal as TYPE
  // 239/2/1 below, so a change to one needs the other.
  const std::string attributes[][2] = {
      {"idVendor", fmt::format("{:04x}", spec.vendorId)},
      {"idProduct", fmt::format("{:04x}", spec.productId)},
      {"bcdDevice", fmt::format("{:04x}", spec.bcdDevice)},
      {"bDeviceClass", "ef"},
      {"bDeviceSubClass", "02"},
      {"bDeviceProtocol", "01"},
      {"bNumConfigurations", "1"},
      {"bConfigurationValue", "1"},
      {"bNumInterfaces", spec.secondInterfaceFormats.empty() ? " 2" : " 3"},
      {"bMaxPacketSize0", "64"},
      {"bmAttributes", "80"},
      {"bMaxPower", "500mA"},
      {"busnum", std::to_string(where.busnum)},
      {"devnum", std::to_string(where.devnum)},
      {"devpath", std::to_string(where.devnum - 1)},
      {"speed", spec.bcdUsb >= 0x0200 ? "480" : "12"},
      {"version", fmt::format("{:2x}.{:02x}", spec.bcdUsb >> 8, spec.bcdUsb & 0xFF)},
      {"maxchild", "0"},
      {"authorized", "1"},
      {"removable", "removable"},
      {"dev", fmt::format("189:{}", minor)},
  };
  // Uevent properties are formatted differently from the attributes: PRODUCT has no zero padding,
  // so vendor 0x04fc is "4fc" here but "04fc" in idVendor, while BUSNUM and DEVNUM are padded to
  // three digits.
  const std::string properties[][2] = {
      {"DEVNAME", where.devnode},
      {"DEVTYPE", "usb_device"},
      {"DRIVER", "usb"},
      {"PRODUCT", fmt::format("{:x}/{:x}/{:x}", spec.vendorId, spec.productId, spec.bcdDevice)},
      {"TYPE", "239/2/1"},
      {"BUSNUM", fmt::format("{:03}", where.busnum)},
      {"DEVNUM", fmt::format("{:03}", where.devnum)},
      {"MAJOR", "189"},
      {"MINOR", std::to_string(minor)},
  };
  // Both lists are flat, name then value, and end in a null pointer. They only borrow their
  // strings, which must stay alive and unmoved until add_devicev returns.
  std::vector<gchar*> attributeList, propertyList;
  // Values end in a newline, as the kernel prints them.
  std::vector<std::string> values;
  // All values are stored before the first pointer is taken, since growth of this vector would
  // move the strings and leave earlier pointers dangling.
  for (const auto& a : attributes) values.push_back(a[1] + "\n");
  for (size_t i = 0; i < std::size(attributes); ++i) {
    attributeList.push_back(const_cast<gchar*>(attributes[i][0].c_str()));
    attributeList.push_back(const_cast<gchar*>(values[i].c_str()));
  }
  attributeList.push_back(nullptr);
  for (const auto& p : properties) {
    propertyList.push_back(const_cast<gchar*>(p[0].c_str()));
    propertyList.push_back(const_cast<gchar*>(p[1].c_str()));
  }
  propertyList.push_back(nullptr);
  // umockdev puts /sys/devices/ in front of the name itself, so the prefix is cut off and
  // "pci0000:00/0000:00:14.0/usb1/1-1" remains for the first device.
  const std::string name = where.syspath.substr(std::string("/sys/devices/").size());
  gchar* syspath = umockdev_testbed_add_devicev(testbed_, "usb", name.c_str(), nullptr, attributeList.data(),
                                                propertyList.data());
  if (!syspath) throw std::runtime_error("cannot add " + where.syspath);
  g_free(syspath);
}

void Testbed::removeUsbDevice(const UsbPlacement& where) {
  umockdev_testbed_uevent(testbed_, where.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, where.syspath.c_str());
  const std::string node = hostPath(where.devnode);
  // A node that is already gone is the wanted outcome, so ENOENT is not reported.
  if (unlink(node.c_str()) != 0 && errno != ENOENT) spdlog::warn("cannot remove {}: {}", node, errno);
}

}  // namespace ovtest::vcam
