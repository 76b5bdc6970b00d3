#pragma once
// CameraHandle: one camera opened through libuvc, owned as the three things
// an open yields: the library contexts it was found in (UvcLibraryContext, a
// libusb context with its event thread and the libuvc context on it), one
// reference to the device and the device's open handle. Every open of a
// camera goes through it (an open pipeline and a stream start's USB handle
// recovery alike), in two steps so that a caller can retry the first:
// find() makes the contexts and finds the camera, open() opens its handle.
//
// Closing gives back, in this order, the streaming interfaces a negotiation
// left claimed (with their kernel drivers), the handle and the device, and
// hands the contexts to the caller, who retires them: contexts that held an
// open camera are released only later (see RetiredContexts). A camera that
// was never opened, or whose open failed, releases its contexts at once.
//
// Move-only, like the resources it owns; not thread-safe: the owner
// serialises its use (and anything that uses the handle, such as the
// streaming layer, must be gone before the close).

#include <libuvc/libuvc.h>

#include <memory>
#include <string>

namespace device_helper {

class UvcLibraryContext;

class CameraHandle {
public:
    // The library call of find() that failed.
    enum class Step {
        kInit,  // the contexts (uvc_init)
        kFind,  // the camera (uvc_find_device)
    };

    // No camera.
    CameraHandle() = default;
    // Closes an open camera and releases its contexts at once; close()
    // first to keep them for retirement.
    ~CameraHandle();
    CameraHandle(CameraHandle&& other) noexcept;
    CameraHandle& operator=(CameraHandle&& other) noexcept;
    CameraHandle(const CameraHandle&) = delete;
    CameraHandle& operator=(const CameraHandle&) = delete;

    // Makes library contexts of its own and finds the camera with
    // uvc_find_device(vid, pid, serial); 0 and an empty serial match any. A
    // found camera without a handle yet, or an empty one with `failedStep`
    // and `error`: uvc_init's error (UVC_ERROR_OTHER when it made no
    // context), or uvc_find_device's (UVC_ERROR_NO_DEVICE when it found
    // none). What a failed attempt made is released before it returns.
    static CameraHandle find(int vid, int pid, const std::string& serial, Step& failedStep, int& error);

    // Opens the found camera's handle: UVC_SUCCESS, or uvc_open's error
    // (UVC_ERROR_OTHER when it opened no handle), after which the device and
    // the contexts are released and this object is empty.
    int open();

    // Closes the camera as described above and hands back its contexts
    // (null when there were none). Empty afterwards.
    std::unique_ptr<UvcLibraryContext> close();

    UvcLibraryContext* context() const { return context_.get(); }
    uvc_device_t* device() const { return device_; }
    // Null until open() succeeds, and after close().
    uvc_device_handle_t* deviceHandle() const { return deviceHandle_; }

private:
    // Released in reverse: the handle, the device, then the contexts.
    std::unique_ptr<UvcLibraryContext> context_;
    uvc_device_t* device_ = nullptr;
    uvc_device_handle_t* deviceHandle_ = nullptr;
};

}  // namespace device_helper
