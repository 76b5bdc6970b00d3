/*
 * Sends UVC control requests directly through libusb so that each carries a caller's time limit.
 * The get and set functions differ only in request type and request code, and both go through
 * controlRequest(), which finds the VideoControl interface and builds the setup fields. The
 * interface is looked up anew for each request, so no state is kept between calls.
 */
#include "uvc_control_request.h"

#include <libusb-1.0/libusb.h>

#include <optional>

namespace device_helper {

namespace {

constexpr uint8_t kRequestTypeSet = 0x21;  // class, interface, host to device
constexpr uint8_t kRequestTypeGet = 0xA1;  // class, interface, device to host
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kVideoClass = 0x0e;
constexpr uint8_t kVideoControlSubclass = 0x01;

// The number of the configuration's first VideoControl interface, where
// libuvc sends its control requests.
std::optional<uint8_t> videoControlInterface(libusb_device_handle* usb)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(usb), &config) != LIBUSB_SUCCESS || config == nullptr)
        return std::nullopt;
    std::optional<uint8_t> number;
    // The loop ends at the first match, so a device with several VideoControl interfaces is
    // addressed through the one listed first.
    for (uint8_t i = 0; i < config->bNumInterfaces && !number; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& first = interface.altsetting[0];
        if (first.bInterfaceClass == kVideoClass && first.bInterfaceSubClass == kVideoControlSubclass)
            number = first.bInterfaceNumber;
    }
    // The number was copied out, so nothing refers to the descriptor once it is freed.
    libusb_free_config_descriptor(config);
    return number;
}

int controlRequest(uvc_device_handle_t* device, uint8_t requestType, uint8_t request, uint8_t unit, uint8_t selector,
                   uint8_t* data, uint16_t length, std::chrono::milliseconds timeout)
{
    libusb_device_handle* usb = device != nullptr ? uvc_get_libusb_handle(device) : nullptr;
    if (usb == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const std::optional<uint8_t> interfaceNumber = videoControlInterface(usb);
    if (!interfaceNumber)
        return LIBUSB_ERROR_NOT_FOUND;
    // libusb takes 0 as "no limit": a bound always stays a bound.
    const auto milliseconds = static_cast<unsigned int>(timeout.count() > 0 ? timeout.count() : 1);
    // The selector fills the high byte of wValue; wIndex holds the unit in its high byte and the
    // interface in its low byte. Selector 2 of unit 3 on interface 1 gives 0x0200 and 0x0301.
    return libusb_control_transfer(usb, requestType, request, static_cast<uint16_t>(selector << 8),
                                   static_cast<uint16_t>(unit << 8 | *interfaceNumber), data, length, milliseconds);
}

}  // namespace

int uvcGetControl(uvc_device_handle_t* device, uint8_t unit, uint8_t selector, uint8_t request, uint8_t* data,
                  uint16_t length, std::chrono::milliseconds timeout)
{
    // The top bit of the request type sets the direction: it is set in 0xA1, so libusb writes the
    // answer into data, and clear in 0x21, so it sends data.
    return controlRequest(device, kRequestTypeGet, request, unit, selector, data, length, timeout);
}

int uvcSetControl(uvc_device_handle_t* device, uint8_t unit, uint8_t selector, uint8_t* data, uint16_t length,
                  std::chrono::milliseconds timeout)
{
    return controlRequest(device, kRequestTypeSet, kSetCur, unit, selector, data, length, timeout);
}

}  // namespace device_helper
