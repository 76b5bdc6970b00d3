/*
 * Reads USB device properties out of sysfs through libudev. readUsbDeviceProperties() does this
 * for one device and serves both the monitor's events and listAttachedUsbDevices(), which scans
 * for devices in a udev context of its own. Missing attributes become 0 or an empty string rather
 * than errors, so only a failed search is reported as nullopt.
 */
#include "udev_usb_registry.h"

#include <charconv>
#include <cstring>

#include "udev_handles.h"

namespace device_helper {

namespace {

constexpr const char* kUsbSubsystem = "usb";
constexpr const char* kUsbDeviceType = "usb_device";

std::string attributeText(udev_device* device, const char* name)
{
    // The returned text belongs to the device object, so it is copied before that object can go
    // away.
    const char* value = udev_device_get_sysattr_value(device, name);
    return value != nullptr ? std::string(value) : std::string();
}

// The leading number of an attribute in the given base, or 0 when the
// attribute is absent or does not start with a number that fits `limit`.
int attributeNumber(udev_device* device, const char* name, int base, unsigned limit)
{
    const char* value = udev_device_get_sysattr_value(device, name);
    if (value == nullptr) {
        return 0;
    }
    unsigned number = 0;
    // Parsing stops at the first character that is no digit of the base, and no 0x prefix is
    // understood: "1a2b" in base 16 gives 6699.
    const auto [end, error] = std::from_chars(value, value + std::strlen(value), number, base);
    (void)end;
    // Hexadecimal "10000" is 65536, above the limit 0xFFFF, and so gives 0. The limit must itself
    // fit an int for the cast below.
    if (error != std::errc() || number > limit) {
        return 0;
    }
    return static_cast<int>(number);
}

bool isUsbDevice(udev_device* device)
{
    const char* subsystem = udev_device_get_subsystem(device);
    const char* devtype = udev_device_get_devtype(device);
    return subsystem != nullptr && devtype != nullptr && std::strcmp(subsystem, kUsbSubsystem) == 0 &&
           std::strcmp(devtype, kUsbDeviceType) == 0;
}

}  // namespace

UsbDeviceProperties readUsbDeviceProperties(udev_device* device)
{
    UsbDeviceProperties properties;
    if (const char* path = udev_device_get_syspath(device)) {
        properties.sysPath = path;
    }
    properties.vendorId = attributeNumber(device, "idVendor", 16, 0xFFFF);
    properties.productId = attributeNumber(device, "idProduct", 16, 0xFFFF);
    properties.serial = attributeText(device, "serial");
    properties.manufacturer = attributeText(device, "manufacturer");
    properties.product = attributeText(device, "product");
    properties.busNumber = attributeNumber(device, "busnum", 10, 0xFFFF);
    properties.deviceAddress = attributeNumber(device, "devnum", 10, 0xFFFF);
    return properties;
}

std::optional<std::vector<UsbDeviceProperties>> listAttachedUsbDevices()
{
    UdevContextPtr context(udev_new());
    if (!context) {
        return std::nullopt;
    }
    UdevEnumeratePtr enumeration(udev_enumerate_new(context.get()));
    // Both matches must hold: the subsystem alone would also list the interfaces of each device.
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), kUsbSubsystem) < 0 ||
        udev_enumerate_add_match_property(enumeration.get(), "DEVTYPE", kUsbDeviceType) < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0) {
        return std::nullopt;
    }

    std::vector<UsbDeviceProperties> devices;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get()))
    {
        // A device that left between the scan and this read is skipped.
        UdevDevicePtr device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        // The device was opened anew from its path, so its type is checked again before it is
        // listed.
        if (device && isUsbDevice(device.get())) {
            devices.push_back(readUsbDeviceProperties(device.get()));
        }
    }
    // An empty list means that the search worked and found nothing.
    return devices;
}

}  // namespace device_helper
