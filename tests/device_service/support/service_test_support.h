#pragma once

// Helpers of the device service tests: a camera opened directly through
// libusb, and small readers of process state. The captured log and the
// recording callback are in tests/support/.

#include <chrono>
#include <cstddef>

#include <libusb-1.0/libusb.h>

namespace device_service_test {

// A libusb context of its own with the first camera of vendor 0x04FC opened
// directly (handle null when there is none).
class LibusbDevice {
public:
    LibusbDevice();
    ~LibusbDevice();
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

// Number of threads of this process.
size_t threadCount();
// Number of open file descriptors of this process.
size_t openDescriptorCount();

double millisecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace device_service_test
