#pragma once
// Streams video from a camera opened with libuvc, on libusb directly:
// commits the negotiated control block, claims the streaming interface,
// selects the alternate setting, keeps transfers in flight over the bulk
// or isochronous endpoint (transfersInFlight()), assembles frames from the payload headers and hands
// each frame, with its still-image flag (UvcStreamFrame), to a libuvc-style
// frame callback on one callback thread. When the callback thread falls
// behind, a newer frame replaces a video frame it has not taken yet, but not a
// still frame: up to two undelivered stills are kept and delivered first.
//
// start(), stop() and isRunning() of one UvcStream must not overlap (the
// owner serialises them); the frame callback must not call them.

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <spdlog/logger.h>

#include "uvc_stream_frame.h"

namespace device_helper {

// What a start chose.
struct UvcStreamSetup {
    uint8_t interfaceNumber = 0;
    uint16_t bcdUVC = 0;
    size_t commitLength = 0;
    bool isochronous = false;
    uint8_t altSetting = 0;
    uint8_t endpointAddress = 0;
    size_t transferBytes = 0;  // buffer of one transfer
    int packetsPerTransfer = 0;  // isochronous only
    size_t bytesPerPacket = 0;  // isochronous only
    int transferCount = 0;  // transfersInFlight(transferBytes)
    int transfersSubmitted = 0;
    // Largest of dwMaxVideoFrameSize, the largest still size and the UVC
    // library's frame buffer (16 MiB): larger frames are dropped.
    size_t frameCapacity = 0;
    uvc_frame_format format = UVC_FRAME_FORMAT_UNKNOWN;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t step = 0;
};

// How many transfers of `transferBytes` each a stream keeps in flight: as
// many as fit in kTransferBytesInFlight, at least kMinTransfers and at most
// kTransferSlots. A bulk transfer must hold a whole payload
// (dwMaxPayloadTransferSize, often 256 KiB or more), and a hundred of those
// would keep tens of MiB of buffers for what a few frames' worth covers: a
// frame is read as soon as its transfers complete, and the kernel's own UVC
// driver streams with five.
inline constexpr size_t kTransferBytesInFlight = 4 * 1024 * 1024;
inline constexpr int kMinTransfers = 4;
int transfersInFlight(size_t transferBytes);

class UvcStream {
public:
    static constexpr int kTransferSlots = 100;

    // `usbContext` is the libusb context the device was opened in (handed to
    // uvc_init); stop() drives its events. May be null when someone else
    // always handles events. Logs through the default logger as it is now.
    UvcStream(uvc_device_handle_t* device, libusb_context* usbContext);
    // Stops a running stream.
    ~UvcStream();
    UvcStream(const UvcStream&) = delete;
    UvcStream& operator=(const UvcStream&) = delete;

    // Starts streaming with a control block negotiated by
    // uvc_get_stream_ctrl_format_size. Returns UVC_ERROR_BUSY while running,
    // UVC_ERROR_NOT_SUPPORTED for a format this layer cannot name; on any
    // failure everything taken so far is released again.
    uvc_error_t start(const uvc_stream_ctrl_t& ctrl, uvc_frame_callback_t* callback, void* userPtr);

    // Cancels the transfers and waits for them in 50 ms slices, handling USB
    // events itself between the slices, joins the callback thread and
    // releases the streaming interface. UVC_ERROR_INVALID_PARAM when not
    // running.
    uvc_error_t stop();

    bool isRunning() const;

    // True once a running stream has no transfer left in flight although the
    // camera is still there: it refused every resubmission, so no frame will
    // come again until the stream is stopped and started anew. (Transfers of
    // a camera that is gone leave this false: its removal ends the session.)
    // Any thread, while no start() runs.
    bool hasEnded() const;

    // The choices of the last successful start.
    const UvcStreamSetup& setup() const { return setup_; }

private:
    class Run;

    uvc_device_handle_t* const device_;
    libusb_context* const usbContext_;
    const std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<Run> run_;
    UvcStreamSetup setup_;
};

}  // namespace device_helper
