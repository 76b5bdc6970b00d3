/*
 * Runs libusb's event handling for one context on a dedicated thread. create() starts the thread,
 * which handles events in bounded waits until stopEventThread() sets the stop flag, interrupts the
 * wait and joins. Destruction follows the same path and exits the context last, since the thread
 * uses it up to the join.
 */
#include "usb_event_context.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include <spdlog/spdlog.h>

namespace device_helper {

std::unique_ptr<UsbEventContext> UsbEventContext::create(int* error)
{
    libusb_context* context = nullptr;
    int result = libusb_init(&context);
    if (result != LIBUSB_SUCCESS || !context) {
        if (error)
            *error = result != LIBUSB_SUCCESS ? result : LIBUSB_ERROR_OTHER;
        return nullptr;
    }
    // Owned before the thread starts, so the failure path below also exits the context.
    std::unique_ptr<UsbEventContext> owner(new UsbEventContext(context, spdlog::default_logger()));
    try {
        owner->eventThread_ = std::thread(&UsbEventContext::eventThreadFunc, owner.get());
        pthread_setname_np(owner->eventThread_.native_handle(), "usb-events");
    } catch (const std::system_error& e) {
        owner->logger_->error("[usbEventThread] Could not start the USB event thread: {}", e.what());
        if (error)
            *error = LIBUSB_ERROR_NO_MEM;
        return nullptr;  // the destructor releases the context
    }
    if (error)
        *error = LIBUSB_SUCCESS;
    return owner;
}

UsbEventContext::UsbEventContext(libusb_context* context, std::shared_ptr<spdlog::logger> logger)
    : context_(context), logger_(std::move(logger))
{
}

UsbEventContext::~UsbEventContext()
{
    stopEventThread();
    libusb_exit(context_);
}

// Must not be called on the event thread, which cannot join itself. After the join the thread is
// no longer joinable, so a repeated call returns at once.
void UsbEventContext::stopEventThread()
{
    if (!eventThread_.joinable())
        return;
    // Stored before the interruption, so the woken thread finds the flag set.
    stopRequested_.store(true, std::memory_order_release);
    libusb_interrupt_event_handler(context_);
    eventThread_.join();
}

void UsbEventContext::eventThreadFunc()
{
    uint64_t failures = 0;
    while (!stopRequested_.load(std::memory_order_acquire)) {
        timeval timeout{kEventWaitSeconds, 0};
        int result = libusb_handle_events_timeout_completed(context_, &timeout, nullptr);
        // Interruptions and timeouts are ordinary wake-ups. Other failures are logged at counts 1,
        // 101, 201 and so on, which the 10 ms pause spaces at least a second apart.
        if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED && result != LIBUSB_ERROR_TIMEOUT) {
            // Not expected; never spin on a persistent failure, nor flood the log.
            if (failures++ % 100 == 0)
                logger_->warn("[usbEventThread] libusb_handle_events failed: {} ({} times)", libusb_error_name(result),
                              failures);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace device_helper
