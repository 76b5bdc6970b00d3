#pragma once
// The cameras attached now, as the service's enumerateDevices answers.

#include <string>

namespace device_helper {

// The attached cameras of kCameraVendorId as a JSON array of {"vid", "pid",
// "bus", "address", "serial", "xuSerial" (always ""), "manufacturer",
// "product"}, read through a libuvc context of its own that is released
// before returning; "[]" when the library or the device list cannot be had.
// A device whose descriptor cannot be read is left out. Any thread.
std::string enumerateCameraDevices();

}  // namespace device_helper
