/*
 * Gives the tests a raw libusb handle to a camera, next to the service under test, and counts this
 * process's threads and descriptors through Linux's /proc. The handle and its context share one
 * object's lifetime, and both stay null when their setup fails, so callers must check before use.
 */
#include "service_test_support.h"

#include <filesystem>

namespace device_service_test {

LibusbDevice::LibusbDevice()
{
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        context = nullptr;
        return;
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS && descriptor.idVendor == 0x04FC) {
            if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) {
                handle = nullptr;
            }
            // The search ends at the first matching vendor even if opening it failed; later
            // cameras are not tried.
            break;
        }
    }
    if (list != nullptr) {
        // Dropping the list's device references is fine here, since an open handle keeps its own.
        libusb_free_device_list(list, 1);
    }
}

LibusbDevice::~LibusbDevice()
{
    if (handle != nullptr) {
        libusb_close(handle);
    }
    if (context != nullptr) {
        libusb_exit(context);
    }
}

namespace {

size_t entriesIn(const char* directory)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++n;
    }
    return n;
}

}  // namespace

size_t threadCount()
{
    return entriesIn("/proc/self/task");
}

size_t openDescriptorCount()
{
    // The count includes the descriptor that the directory iteration itself holds open, so compare
    // two readings rather than trusting one as absolute.
    return entriesIn("/proc/self/fd");
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace device_service_test
