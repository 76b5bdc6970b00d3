#pragma once
// Class-specific requests to a camera's VideoControl interface (a unit's or
// terminal's control), sent as libuvc's uvc_get_ctrl and uvc_set_ctrl send
// them, but with a time limit: a camera that stops answering holds the caller
// for at most `timeout`, after which the request is cancelled.

#include <libuvc/libuvc.h>

#include <chrono>
#include <cstdint>

namespace device_helper {

// GET request `request` (GET_CUR 0x81 ... GET_DEF 0x87) for control `selector`
// of entity `unit`, answer into data[0, length). Returns the number of bytes
// received, or a negative libusb error (libuvc's numbers are the same):
// LIBUSB_ERROR_TIMEOUT when the camera did not answer in time.
int uvcGetControl(uvc_device_handle_t* device, uint8_t unit, uint8_t selector, uint8_t request, uint8_t* data,
                  uint16_t length, std::chrono::milliseconds timeout);

// SET_CUR of control `selector` of entity `unit` with data[0, length) (null
// when length is 0). Returns the number of bytes sent, or a negative error as
// uvcGetControl.
int uvcSetControl(uvc_device_handle_t* device, uint8_t unit, uint8_t selector, uint8_t* data, uint16_t length,
                  std::chrono::milliseconds timeout);

}  // namespace device_helper
