#include "camera_handle.h"

#include <utility>

#include "app/process/device/libuvc/libuvc_0_0_6_internals.h"
#include "uvc_library_context.h"

namespace device_helper {

CameraHandle::~CameraHandle()
{
    close();  // the contexts go with the object
}

CameraHandle::CameraHandle(CameraHandle&& other) noexcept
    : context_(std::move(other.context_)), device_(std::exchange(other.device_, nullptr)),
      deviceHandle_(std::exchange(other.deviceHandle_, nullptr))
{
}

CameraHandle& CameraHandle::operator=(CameraHandle&& other) noexcept
{
    if (this != &other) {
        close();
        context_ = std::move(other.context_);
        device_ = std::exchange(other.device_, nullptr);
        deviceHandle_ = std::exchange(other.deviceHandle_, nullptr);
    }
    return *this;
}

CameraHandle CameraHandle::find(int vid, int pid, const std::string& serial, Step& failedStep, int& error)
{
    CameraHandle camera;
    failedStep = Step::kInit;
    camera.context_ = UvcLibraryContext::create(&error);
    if (!camera.context_) {
        return camera;
    }
    failedStep = Step::kFind;
    error =
        uvc_find_device(camera.context_->uvc(), &camera.device_, vid, pid, serial.empty() ? nullptr : serial.c_str());
    if (error == UVC_SUCCESS && camera.device_ == nullptr) {
        error = UVC_ERROR_NO_DEVICE;
    }
    if (error != UVC_SUCCESS) {
        camera.close();  // a probing context is released at once
    }
    return camera;
}

int CameraHandle::open()
{
    const uvc_error_t error = uvc_open(device_, &deviceHandle_);
    if (error == UVC_SUCCESS && deviceHandle_ != nullptr) {
        return UVC_SUCCESS;
    }
    deviceHandle_ = nullptr;
    close();
    return error != UVC_SUCCESS ? error : UVC_ERROR_OTHER;
}

std::unique_ptr<UvcLibraryContext> CameraHandle::close()
{
    if (deviceHandle_ != nullptr) {
        // uvc_close gives back only the control interface: a streaming
        // interface a negotiation left claimed goes back first, with its
        // kernel driver (the control interface's driver may need it free).
        libuvc006::releaseStreamingInterfaces(deviceHandle_);
        uvc_close(std::exchange(deviceHandle_, nullptr));
    }
    if (device_ != nullptr) {
        uvc_unref_device(std::exchange(device_, nullptr));
    }
    return std::move(context_);
}

}  // namespace device_helper
