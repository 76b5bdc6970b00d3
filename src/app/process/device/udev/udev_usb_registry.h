#pragma once

// The USB device registry as libudev shows it: what the hot-plug monitor and
// the removal debounce read of a USB device, and the one-shot list of the USB
// devices attached right now.

#include <optional>
#include <string>
#include <vector>

struct udev_device;

namespace device_helper {

// What sysfs tells about one USB device (subsystem "usb", devtype
// "usb_device"). A number that is absent or unreadable is 0, a string that is
// absent is empty.
struct UsbDeviceProperties {
    std::string sysPath;
    int vendorId = 0;  // "idVendor", hexadecimal text
    int productId = 0;  // "idProduct", hexadecimal text
    std::string serial;  // "serial"
    std::string manufacturer;  // "manufacturer"
    std::string product;  // "product"
    int busNumber = 0;  // "busnum", decimal text
    int deviceAddress = 0;  // "devnum", decimal text
};

// Reads the properties of `device` from its sysfs attributes.
UsbDeviceProperties readUsbDeviceProperties(udev_device* device);

// The USB devices attached right now, in libudev's order, or nullopt when the
// registry cannot be searched. Each call works in a udev context of its own,
// so any thread may call it.
std::optional<std::vector<UsbDeviceProperties>> listAttachedUsbDevices();

}  // namespace device_helper
