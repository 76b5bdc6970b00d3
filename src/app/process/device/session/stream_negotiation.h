#pragma once
// The camera-facing steps of a stream start, each logging what it finds as
// a start does ("[startStreaming] ..."): the device descriptor's line, the
// descriptor dump through the diagnostic file, and the negotiation of a
// stream format with its fallbacks. Any thread that owns the handle's use
// (a stream start, under the session's streamMutex).

#include <libuvc/libuvc.h>

namespace spdlog {
class logger;
}

namespace device_helper {

// libuvc's text for a libuvc (or libusb) error code.
const char* uvcErrorText(int error);

// The line of the camera's device descriptor; false (logged) when it cannot
// be read.
bool logDeviceDescriptor(uvc_device_t* device, spdlog::logger& logger);

// libuvc's dump of the camera's descriptors, written to a freshly made
// diagnostic file (never through what has its name) and copied into the log
// line by line; a file that cannot be made is only logged.
void writeDiagnosticDump(uvc_device_handle_t* handle, spdlog::logger& logger);

// One negotiation: a zeroed control block, frame rate 0 (the camera's first
// interval for the format and size).
uvc_error_t negotiate(uvc_device_handle_t* handle, int format, int width, int height, uvc_stream_ctrl_t& ctrl);

// Negotiation with the fallbacks: `fmt` at the size, then MJPEG at the size,
// then MJPEG at the common sizes (1920x1080, 1280x720, 640x480, 320x240). A
// camera that does not answer (gone, or silent past the control request
// limit) ends it at once. True with `ctrl` negotiated.
bool negotiateStream(uvc_device_handle_t* handle, int fmt, int width, int height, uvc_stream_ctrl_t& ctrl,
                     spdlog::logger& logger);

}  // namespace device_helper
