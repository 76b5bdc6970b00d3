/*
 * Builds and tears down a libusb event context together with the libuvc context that runs on it.
 * The USB side is created first and released last, because libuvc works on its context. At
 * shutdown abandon() parks the pair instead of destroying it.
 */
#include "uvc_library_context.h"

#include <deque>
#include <mutex>
#include <utility>

namespace device_helper {

namespace {

// Pairs handed to the operating system at shutdown. Never destroyed.
struct AbandonedContexts {
    std::mutex mutex;
    std::deque<std::unique_ptr<UvcLibraryContext>> parked;
};

AbandonedContexts& abandonedContexts()
{
    // Allocated and never deleted, so no static destructor runs at exit and destroys the parked
    // pairs.
    static auto* abandoned = new AbandonedContexts();
    return *abandoned;
}

}  // namespace

// The error pointer must not be null; it is written on success as well.
std::unique_ptr<UvcLibraryContext> UvcLibraryContext::create(int* error)
{
    int result = LIBUSB_SUCCESS;
    std::unique_ptr<UsbEventContext> usb = UsbEventContext::create(&result);
    if (!usb) {
        *error = result != LIBUSB_SUCCESS ? result : UVC_ERROR_OTHER;
        return nullptr;
    }
    uvc_context_t* uvc = nullptr;
    result = uvc_init(&uvc, usb->context());
    if (result != UVC_SUCCESS || uvc == nullptr) {
        if (uvc != nullptr) {
            uvc_exit(uvc);
        }
        *error = result != UVC_SUCCESS ? result : UVC_ERROR_OTHER;
        return nullptr;  // `usb` stops its thread and exits its context
    }
    *error = UVC_SUCCESS;
    return std::unique_ptr<UvcLibraryContext>(new UvcLibraryContext(std::move(usb), uvc));
}

UvcLibraryContext::UvcLibraryContext(std::unique_ptr<UsbEventContext> usb, uvc_context_t* uvc)
    : usb_(std::move(usb)), uvc_(uvc)
{
}

UvcLibraryContext::~UvcLibraryContext()
{
    if (uvc_ != nullptr) {
        uvc_exit(uvc_);
    }
    usb_.reset();
}

void UvcLibraryContext::abandon(std::unique_ptr<UvcLibraryContext> context)
{
    if (!context) {
        return;
    }
    // Stopped before the lock is taken, so the mutex is not held during the join.
    context->usb_->stopEventThread();
    AbandonedContexts& abandoned = abandonedContexts();
    std::lock_guard<std::mutex> lock(abandoned.mutex);
    abandoned.parked.push_back(std::move(context));
}

}  // namespace device_helper
