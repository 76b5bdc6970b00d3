#include "stream_negotiation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

#include "platform/unique_fd.h"

#ifndef OV_UVC_DIAG_FILE
#error "OV_UVC_DIAG_FILE must name the diagnostic file"
#endif

namespace device_helper {

namespace {

constexpr int kFormatMjpeg = UVC_FRAME_FORMAT_MJPEG;  // 7
// Written at every stream start: libuvc's dump of the camera's descriptors.
constexpr const char* kDiagnosticFile = OV_UVC_DIAG_FILE;

struct Resolution {
    int width;
    int height;
};

// Sizes tried, as MJPEG, when the camera refuses the requested size.
constexpr Resolution commonResolutions[] = {{1920, 1080}, {1280, 720}, {640, 480}, {320, 240}};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// A negotiation that ended without the camera's answer (it is gone or does
// not answer within the control request limit).
bool cameraDoesNotAnswer(uvc_error_t error)
{
    return error == UVC_ERROR_TIMEOUT || error == UVC_ERROR_NO_DEVICE;
}

}  // namespace

const char* uvcErrorText(int error)
{
    return uvc_strerror(static_cast<uvc_error_t>(error));
}

uvc_error_t negotiate(uvc_device_handle_t* handle, int format, int width, int height, uvc_stream_ctrl_t& ctrl)
{
    ctrl = uvc_stream_ctrl_t{};
    // The format is the client's number: one that names no libuvc format
    // matches none of the camera's formats, which is libuvc's own answer for
    // it, and is never made into the enum.
    if (format < 0 || format >= UVC_FRAME_FORMAT_COUNT) {
        return UVC_ERROR_INVALID_MODE;
    }
    return uvc_get_stream_ctrl_format_size(handle, &ctrl, static_cast<uvc_frame_format>(format), width, height, 0);
}

bool logDeviceDescriptor(uvc_device_t* device, spdlog::logger& logger)
{
    uvc_device_descriptor_t* descriptor = nullptr;
    const uvc_error_t descriptorError = uvc_get_device_descriptor(device, &descriptor);
    if (descriptorError != UVC_SUCCESS || descriptor == nullptr) {
        logger.error("[startStreaming] Failed to get device descriptor: {}",
                     descriptorError != UVC_SUCCESS ? uvcErrorText(descriptorError) : "null descriptor");
        if (descriptor != nullptr) {
            uvc_free_device_descriptor(descriptor);
        }
        return false;
    }
    logger.info("[startStreaming] Device descriptor: vid={:#06x}, pid={:#06x}, serial={}", descriptor->idVendor,
                descriptor->idProduct, descriptor->serialNumber != nullptr ? descriptor->serialNumber : "null");
    uvc_free_device_descriptor(descriptor);
    return true;
}

void writeDiagnosticDump(uvc_device_handle_t* handle, spdlog::logger& logger)
{
    logger.info("[startStreaming] Device diagnostic info:");
    // Never write through what is there: whatever has the name goes, and the
    // file is made anew, refusing to follow a link planted in between.
    ::unlink(kDiagnosticFile);
    ov::platform::UniqueFd fd(::open(kDiagnosticFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    const std::unique_ptr<FILE, FileCloser> file(fd ? ::fdopen(fd.get(), "w+") : nullptr);
    if (!file) {
        logger.warn("[startStreaming] Could not open diagnostic file");
        return;
    }
    fd.release();  // the stream owns the descriptor now
    uvc_print_diag(handle, file.get());
    std::fflush(file.get());
    // Read back through the same descriptor: the file that was written.
    std::rewind(file.get());
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&line, &capacity, file.get())) >= 0) {
        std::string_view text(line, static_cast<size_t>(length));
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        logger.info("  {}", text);
    }
    std::free(line);
}

bool negotiateStream(uvc_device_handle_t* handle, int fmt, int width, int height, uvc_stream_ctrl_t& ctrl,
                     spdlog::logger& logger)
{
    uvc_error_t error = negotiate(handle, fmt, width, height, ctrl);
    if (error == UVC_SUCCESS) {
        return true;
    }
    if (cameraDoesNotAnswer(error)) {
        // Another format or size would wait for the same silent camera once
        // more per attempt.
        logger.error("[startStreaming] format {} {}x{} failed ({}), the camera does not answer", fmt, width, height,
                     uvcErrorText(error));
        return false;
    }
    logger.warn("[startStreaming] format {} {}x{} failed ({}), trying MJPEG same size...", fmt, width, height,
                uvcErrorText(error));
    error = negotiate(handle, kFormatMjpeg, width, height, ctrl);
    if (error == UVC_SUCCESS) {
        return true;
    }
    if (cameraDoesNotAnswer(error)) {
        logger.error("[startStreaming] MJPEG {}x{} failed ({}), the camera does not answer", width, height,
                     uvcErrorText(error));
        return false;
    }
    logger.warn("[startStreaming] MJPEG {}x{} also failed ({}), trying common resolutions...", width, height,
                uvcErrorText(error));
    for (const Resolution& size : commonResolutions) {
        error = negotiate(handle, kFormatMjpeg, size.width, size.height, ctrl);
        if (error == UVC_SUCCESS) {
            logger.info("[startStreaming] Found working resolution: {}x{}", size.width, size.height);
            return true;
        }
        if (cameraDoesNotAnswer(error)) {
            logger.error("[startStreaming] MJPEG {}x{} failed ({}), the camera does not answer", size.width,
                         size.height, uvcErrorText(error));
            return false;
        }
    }
    logger.error("[startStreaming] No working resolution found");
    return false;
}

}  // namespace device_helper
