#pragma once
// A libusb context with its own USB event thread. Each open camera pipeline
// creates one and hands context() to uvc_init, so the transfers of its stream
// and libuvc's own requests complete on this thread.
//
// Releasing a retired pipeline: uvc_exit on the libuvc context first, then
// destroy this object (which stops the event thread, then calls libusb_exit).

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <memory>
#include <thread>

#include <spdlog/logger.h>

namespace device_helper {

class UsbEventContext {
public:
    // Creates the libusb context and starts its event thread. Returns null on
    // failure with the libusb error code in *error (when given). Logs through
    // the default logger as it is now.
    static std::unique_ptr<UsbEventContext> create(int* error = nullptr);

    ~UsbEventContext();
    UsbEventContext(const UsbEventContext&) = delete;
    UsbEventContext& operator=(const UsbEventContext&) = delete;

    libusb_context* context() const { return context_; }

    // Ends the event thread for good (the context lives on until
    // destruction). Idempotent. Anything that still needs USB events after
    // this must handle them itself.
    void stopEventThread();

    bool eventThreadRunning() const { return eventThread_.joinable(); }

private:
    UsbEventContext(libusb_context* context, std::shared_ptr<spdlog::logger> logger);
    void eventThreadFunc();

    // Upper bound of one wait for events: the thread re-checks its stop flag
    // at least this often even if an interruption went to another thread
    // that was handling events at that moment.
    static constexpr long kEventWaitSeconds = 1;

    libusb_context* const context_;
    const std::shared_ptr<spdlog::logger> logger_;
    std::atomic<bool> stopRequested_{false};
    std::thread eventThread_;
};

}  // namespace device_helper
