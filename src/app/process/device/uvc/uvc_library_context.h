#pragma once

// UvcLibraryContext: the library contexts of one open pipeline, owned as a
// pair: a libusb context with its USB event thread (UsbEventContext) and the
// libuvc context created on it. A session keeps the pair for as long as its
// camera is open; afterwards the pair is retired and released later, or
// abandoned at shutdown.

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <memory>

#include "usb_event_context.h"

namespace device_helper {

class UvcLibraryContext {
public:
    // Creates the libusb context, starts its event thread and creates the
    // libuvc context on it. Returns null on failure with the error code in
    // *error: the libusb/libuvc error, or UVC_ERROR_OTHER (-99) when the
    // library reported success without a context.
    static std::unique_ptr<UvcLibraryContext> create(int* error);

    // Releases the pair: uvc_exit, then the event thread stops, then
    // libusb_exit. Every device and handle of the context must be gone.
    ~UvcLibraryContext();

    UvcLibraryContext(const UvcLibraryContext&) = delete;
    UvcLibraryContext& operator=(const UvcLibraryContext&) = delete;

    uvc_context_t* uvc() const { return uvc_; }
    libusb_context* usb() const { return usb_->context(); }
    UsbEventContext& usbEvents() const { return *usb_; }

    // Leaves the pair to the operating system at process shutdown: neither
    // uvc_exit nor libusb_exit runs. Only our event thread is stopped. The
    // object stays reachable for the rest of the process, so leak checkers
    // do not report it.
    static void abandon(std::unique_ptr<UvcLibraryContext> context);

private:
    UvcLibraryContext(std::unique_ptr<UsbEventContext> usb, uvc_context_t* uvc);

    std::unique_ptr<UsbEventContext> usb_;
    uvc_context_t* uvc_;
};

}  // namespace device_helper
