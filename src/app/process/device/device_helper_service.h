#pragma once

// The device service's two abstract interfaces: what the inter-process front
// calls (IDeviceHelperService) and what the service reports back to its single
// client (IDeviceHelperCallback). The slot order of both is fixed.

#include <cstdint>
#include <string>
#include <vector>

namespace device_helper {

// Reports to the client. Each is called with the service's callbackMutex held
// (one report at a time), on the thread named at it, and must not call back
// into the service (see the lock notes in device_helper_service_impl.h).
class IDeviceHelperCallback {
public:
    virtual ~IDeviceHelperCallback() = default;

    // Arrivals on the main loop thread; confirmed removals on the debounce
    // worker.
    virtual void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                                 const std::string& manufacturer, const std::string& product, bool added) = 0;
    // A frame written to the slot (decoded streams only). Video thread.
    virtual void onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                                 const std::vector<uint8_t>& data, int64_t timestampMs) = 0;
    // A saved still, or pair (filePath is then the pair's common prefix).
    // Still thread.
    virtual void onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath) = 0;
    // Button watcher thread.
    virtual void onHardButtonPressed(const std::string& deviceId) = 0;
};

// Every operation may be called from any thread, also at the same time as
// others (starting the hot-plug monitor adds a condition: see the service's
// startHotplugMonitor). An id that names no open session is refused (or ignored) as said at
// each operation.
class IDeviceHelperService {
public:
    virtual ~IDeviceHelperService() = default;

    // The attached cameras of vendor 0x04FC as a JSON array, read through a
    // library context of its own; "[]" when the library or the device list
    // cannot be had. A device whose descriptor cannot be read is left out.
    virtual std::string enumerateDevices() = 0;
    // Opens the camera and returns its device id. An id already open is
    // returned at once. Only cameras of vendor 0x04FC are served: a vid of 0
    // (any) looks for one of them, any other vid is refused. Empty when
    // refused so, when another open pipeline is running (refused, not
    // queued), when the open watchdog cannot start, when the camera is not
    // found in 5 attempts 250 ms apart, or when its handle cannot be opened.
    // An open that hangs for 12 s ends the process (the watchdog).
    virtual std::string openDevice(int vid, int pid, const std::string& serial) = 0;
    // The YUYV and MJPEG frame sizes of an open camera as a JSON array; "[]"
    // for an unknown id or a session without a camera handle.
    virtual std::string getSupportedResolutions(const std::string& deviceId) = 0;
    // Waits for the operations in progress on the session, then stops its
    // threads and closes the camera. An unknown id is ignored.
    virtual void closeDevice(const std::string& deviceId) = 0;

    // The everyday form: always streams decoded BGR. Forwards to the long form
    // through the virtual call.
    virtual bool startStreaming(const std::string& deviceId, int width, int height, int fps, int format,
                                std::string& shmName, std::string& semNotEmptyName, std::string& semEmptyName)
    {
        return startStreaming(deviceId, width, height, fps, format, /*decodeFrame=*/true,
                              /*deliverNativeMjpeg=*/false, /*captureRawOnly=*/false, shmName, semNotEmptyName,
                              semEmptyName);
    }
    // Starts the camera stream and the frame channel (a shared-memory slot
    // and two semaphores, named through the out-arguments). format 0 means
    // MJPEG; fps is only logged (the camera's first interval is used).
    // decodeFrame false writes frames as MJPEG records instead of BGR
    // pixels: every frame with deliverNativeMjpeg unless captureRawOnly,
    // else only raw captures (requestRawCapture).
    // A running stream with the same options: true with its names. False,
    // with the out-arguments unchanged and no camera stream, channel or
    // thread of the start left, when:
    // - the id is unknown or its session has no camera handle;
    // - decodeFrame is false with a format other than MJPEG (7);
    // - a stream runs with other options;
    // - the device descriptor cannot be read;
    // - no format negotiates (the requested one, MJPEG at that size, MJPEG
    //   at the common sizes);
    // - the camera stream does not start and the USB handle recovery fails
    //   (the session may then have no camera handle until it is closed and
    //   opened again);
    // - the channel objects, the decompressor or the worker threads cannot
    //   be made.
    virtual bool startStreaming(const std::string& deviceId, int width, int height, int fps, int format,
                                bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly, std::string& shmName,
                                std::string& semNotEmptyName, std::string& semEmptyName) = 0;
    // Stops the stream and its threads and removes the channel. An unknown id
    // is ignored; a session that does not stream only drops what is left.
    virtual void stopStreaming(const std::string& deviceId) = 0;

    // SET_CUR of a control. False for an unknown id or a session without a
    // camera handle, for data longer than 65535 bytes, or when the request
    // fails.
    virtual bool setDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl,
                                  const std::vector<uint8_t>& data) = 0;
    // A GET request (reqCode) of len bytes; true with the bytes returned in
    // `out`. False for an unknown id or a session without a camera handle,
    // or for len outside 0..65535 or reqCode outside 0..255 (`out` then
    // unchanged), or when the request fails (`out` then empty).
    virtual bool getDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl, int len, int reqCode,
                                  std::vector<uint8_t>& out) = 0;

    // True once the monitor runs (also when it already ran). False when it
    // cannot attach: no main loop, or the udev monitor cannot be opened or
    // made to receive, or the present devices cannot be listed.
    virtual bool startHotplugMonitor() = 0;
    // No effect when the monitor does not run.
    virtual void stopHotplugMonitor() = 0;

    // Starts or stops the button watcher. False for an unknown id or when
    // its thread cannot start; true otherwise, also when nothing changes.
    virtual bool setHardDetect(const std::string& deviceId, bool enable) = 0;
    // Marks the next frame of the stream as a raw capture: saved as a still
    // too (unless stills come in the stream) and written to a native slot
    // whatever the delivery options. An unknown id is ignored.
    virtual void requestRawCapture(const std::string& deviceId) = 0;
    // Publishes the still settings (a frame wider than streamWidth is a
    // still, unless pairImage pairs the camera's flagged still frames) and
    // makes savePath, one level; a failure there is only logged. An unknown
    // id is ignored.
    virtual void setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                                       const std::string& savePath, bool pairImage) = 0;
};

}  // namespace device_helper
