// The umockdev testbed: sysfs entries, device nodes and uevents of the
// emulated USB devices. Main thread only.
#pragma once

#include <string>

#include <umockdev.h>

#include "common/camera_spec.h"
#include "model/descriptors.h"

namespace ovtest::vcam {

// Where a camera sits on the emulated bus.
struct UsbPlacement {
  unsigned busnum = 1;
  unsigned devnum = 2;
  std::string sysname;  // "1-1"
  std::string syspath;  // "/sys/devices/.../usb1/1-1"
  std::string devnode;  // "/dev/bus/usb/001/002"
};

UsbPlacement placementFor(unsigned busnum, unsigned devnum);

class Testbed {
 public:
  // Needs the umockdev preload in this process (for uevents); throws otherwise.
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  const std::string& rootDir() const { return root_; }
  // Real path of a path inside the testbed ("/dev/..." or "/sys/...").
  std::string hostPath(const std::string& path) const { return root_ + path; }

  void attachIoctl(const std::string& devnode, UMockdevIoctlBase* handler);
  void detachIoctl(const std::string& devnode);

  // Creates sysfs (all attributes, strings and descriptors in place before
  // the "add" uevent goes out). The device node must exist already.
  void addUsbDevice(const UsbPlacement& where, const CameraSpec& spec, const DescriptorSet& descriptors);
  // Sends "remove" while sysfs still exists, then removes sysfs and the node.
  void removeUsbDevice(const UsbPlacement& where);

 private:
  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
};

}  // namespace ovtest::vcam
