// The usbfs front of an emulated camera: answers the ioctls that umockdev
// forwards from a client's /dev/bus/usb/BBB/DDD, reading and writing the
// client's memory only while the client waits in that ioctl.
#pragma once

#include <memory>

#include <umockdev.h>

#include "emulator/virtual_device.h"

namespace ovtest::vcam {

// Routes `handler`'s ioctls to `device`. The handler keeps the device alive
// for as long as umockdev may still call it (clients can outlive an unplug).
void bindUsbfs(UMockdevIoctlBase* handler, std::shared_ptr<VirtualDevice> device);

}  // namespace ovtest::vcam
