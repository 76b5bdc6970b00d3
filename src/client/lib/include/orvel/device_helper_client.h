#pragma once
// liborvel-device-client: an application's connection to the device helper
// (bus name com.orvel.device-helper on the system bus).
//
//   orvel::DeviceHelperClient client;                   // throws DeviceHelperError
//   for (const orvel::DeviceInfo& d : client.enumerateDevices()) ...
//   const std::string id = client.openDevice(d.vid, d.pid, d.serial);
//   std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {.width = 1280, .height = 720});
//   while (const orvel::Frame* frame = stream->next(std::chrono::seconds(1))) {
//       use(frame->bytes);                              // BGR pixels or the camera's JPEG, no copy
//   }                                                   // null: stream->state() says why
//   stream.reset();                                     // stops the stream
//   client.closeDevice(id);
//
// The bus: DBUS_SYSTEM_BUS_ADDRESS when it is set, the standard system bus
// socket otherwise. The daemon admits only installed applications: the
// executable must carry an identity note (orvel_embed_client_identity in
// share/orvel/cmake/OrvelClientIdentity.cmake) and it and every directory
// above it must be owned by root and writable by root alone. A refused
// application gets DeviceHelperError with code kNotAdmitted on every call;
// its what() names the condition that failed (the identity note missing or
// not admitted, a directory above the executable that others may write, a
// loader variable set, a tracer attached) and what to do.
//
// The daemon: a client sends its calls to the daemon's name and takes client
// messages from the connection that owns that name now, and from no other
// (any connection on the bus may address a signal to this client's unique
// name; those are dropped). A daemon that ends, crashes or is restarted by
// its service manager loses its unique name: calls waiting for it fail with
// kDaemonGone, its streams end with FrameStream::State::kDaemonGone, and the
// next call reaches the daemon that owns the name next (the bus may start
// it). That daemon knows nothing of this client: open the camera and start
// its stream again (the same client object does). A client whose bus
// connection breaks stays a valid object but reaches nobody: every call fails
// with kBusUnavailable and every stream ends with kDaemonGone; make a new
// client once the bus is back.
//
// Threads and ownership:
// - A DeviceHelperClient owns its bus connection and one thread of its own,
//   the bus thread, which receives the daemon's messages (the four client
//   messages below) and acknowledges frame notices so that the daemon keeps
//   sending them. The thread starts in the constructor and is stopped and
//   joined by the destructor; a broken bus connection ends it early, without
//   ending the application.
// - Every call blocks the calling thread until the daemon answers (or the
//   call's timeout, 30 s for opening a camera, 10 s otherwise). Calls may be
//   made from any thread except the bus thread, concurrently.
// - DeviceHelperListener callbacks run on the bus thread, one at a time, in
//   the order the messages arrived. A callback must return soon and must not
//   call the client (post the work elsewhere). setListener() may be called at
//   any time; once it returns, the previous listener is no longer called and
//   may be destroyed. The listener is not owned.
// - A FrameStream (frame_stream.h) is owned by whoever startStream() returned
//   it to, and must be destroyed before the client that made it.
//
// Errors: every failure of a call is a DeviceHelperError (never another
// exception of the bus library) whose code says what happened (see
// ErrorCode) and whose what() names the cause and what to do about it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/client_api.h"

namespace orvel {

class FrameStream;

enum class ErrorCode {
    kBusUnavailable,  // the system bus cannot be reached
    kDaemonNotRunning,  // nobody owns com.orvel.device-helper (and the bus did not start it)
    kNotAdmitted,  // the daemon refused this application; reason() holds its reason
    kLeaseBusy,  // another connection holds the daemon's device lease; holderDeviceKey() names its camera
    kCameraGone,  // the camera is not attached (any more)
    kNoSuchCamera,  // no attached camera matches
    kRequestFailed,  // the daemon answered with a failure (a control request, a stream start, ...)
    kInvalidArgument,  // the call was refused before it was sent
    kProtocol,  // an answer that does not parse, or another bus error
    kTimeout,  // the daemon did not answer in time (it may be stopped or stuck)
    kDaemonGone,  // the daemon went away before it answered (it crashed or was restarted)
    kNotAuthorized,  // polkit does not let this user use a camera (openDevice); reason() says why
};

// The text of an ErrorCode ("daemon not running", "lease busy", ...).
ORVEL_CLIENT_API const char* errorCodeName(ErrorCode code);

class ORVEL_CLIENT_API DeviceHelperError : public std::runtime_error {
public:
    DeviceHelperError(ErrorCode code, const std::string& message, std::string reason = {},
                      std::string holderDeviceKey = {});

    ErrorCode code() const { return code_; }
    // kNotAdmitted: the daemon's own reason text, as its log has it (what()
    // says it in terms of the executable); kNotAuthorized: polkit's;
    // otherwise the bus error's message or empty.
    const std::string& reason() const { return reason_; }
    // kLeaseBusy: the device key of the lease's holder ("1276:23041:VCAM0001").
    const std::string& holderDeviceKey() const { return holderDeviceKey_; }

private:
    ErrorCode code_;
    std::string reason_;
    std::string holderDeviceKey_;
};

// One attached camera, as the daemon lists it.
struct ORVEL_CLIENT_API DeviceInfo {
    int vid = 0;
    int pid = 0;
    int bus = 0;
    int address = 0;
    std::string serial;
    std::string xuSerial;
    std::string manufacturer;
    std::string product;

    // The id the daemon gives the camera once opened: "04fc:5a01:SERIAL".
    std::string deviceId() const;
    // The key of the daemon's device lease for this camera: "1276:23041:SERIAL".
    std::string leaseKey() const;
};

// One frame size a camera offers.
struct Resolution {
    int width = 0;
    int height = 0;
    int fps = 0;
    int format = 0;  // kFormatYuyv or kFormatMjpeg
    std::string formatName;  // "YUYV" or "MJPEG"
};
inline constexpr int kFormatYuyv = 3;
inline constexpr int kFormatMjpeg = 7;

// The daemon-wide device lease; empty deviceKey when the lease is free.
struct ORVEL_CLIENT_API LeaseInfo {
    std::string deviceKey;
    std::string transport;
    std::string state;  // "opening" or "opened"
    bool held() const { return !deviceKey.empty(); }
    // The device id of the camera the lease is held for ("04fc:5a01:SERIAL"),
    // when the key is a camera's ("1276:23041:SERIAL"); empty otherwise.
    std::string deviceId() const;
};

// A camera arrived or left (DeviceHotplug).
struct HotplugEvent {
    int vid = 0;
    int pid = 0;
    std::string serial;
    std::string xuSerial;
    std::string manufacturer;
    std::string product;
    bool added = false;
};

// A frame notice (FrameReceived). For a decoded stream `data` is empty and the
// pixels wait in the frame channel (read them with a FrameStream).
struct FrameNotice {
    std::string deviceId;
    std::vector<std::uint8_t> data;
    int width = 0;
    int height = 0;
    std::string format;  // "bgr24" for decoded frames
    std::int64_t timestampMs = 0;
};

// The daemon's messages to this client. The daemon has one receiver for all
// of its frame, still, button and hot-plug messages, daemon-wide: the
// connection that most recently called startStream(), setHardDetect() (on or
// off, for any device id) or requestRawCapture(). Such a call by another
// application takes the messages away from this one, also while this one
// streams (its FrameStream still gets every frame, but its frame notices,
// and with them Frame::timestampMs, stop). They do not come back by
// themselves when that application ends: until some connection makes one of
// those calls again nobody receives them. startHotplugMonitor() alone does
// not make this client the receiver.
// Callbacks run on the client's bus thread (see the top of this file).
class ORVEL_CLIENT_API DeviceHelperListener {
public:
    virtual ~DeviceHelperListener() = default;
    virtual void onDeviceHotplug(const HotplugEvent&) { }
    virtual void onFrameReceived(const FrameNotice&) { }
    virtual void onStillImageSaved(const std::string& /*deviceId*/, int /*pairIndex*/, const std::string& /*path*/) { }
    virtual void onHardButtonPressed(const std::string& /*deviceId*/) { }
};

struct StreamOptions {
    int width = 640;
    int height = 480;
    int fps = 30;
    // The camera's format to stream: kFormatMjpeg or kFormatYuyv.
    int format = kFormatMjpeg;
    // false: the daemon decodes to BGR; true: the camera's own JPEG frames.
    bool nativeMjpeg = false;
};

// UVC request codes for getControl.
inline constexpr int kGetCur = 0x81;
inline constexpr int kGetMin = 0x82;
inline constexpr int kGetMax = 0x83;
inline constexpr int kGetRes = 0x84;
inline constexpr int kGetLen = 0x85;
inline constexpr int kGetInfo = 0x86;
inline constexpr int kGetDef = 0x87;

class ORVEL_CLIENT_API DeviceHelperClient {
public:
    // Connects to the system bus and starts the bus thread. Throws
    // DeviceHelperError(kBusUnavailable) when the bus cannot be reached. No
    // call is made: the daemon may still be missing or refuse this program.
    DeviceHelperClient();
    // Stops the bus thread and disconnects. The daemon then closes the
    // cameras this connection opened and frees its lease.
    ~DeviceHelperClient();

    DeviceHelperClient(const DeviceHelperClient&) = delete;
    DeviceHelperClient& operator=(const DeviceHelperClient&) = delete;

    // This connection's unique bus name (":1.42").
    std::string uniqueName() const;

    void setListener(DeviceHelperListener* listener);

    std::string version();

    std::vector<DeviceInfo> enumerateDevices();
    // The daemon's answer as it came (JSON).
    std::string enumerateDevicesJson();

    // The lease calls as the daemon offers them; acquireLease throws
    // kNotAuthorized when polkit does not let this user use a camera (the
    // lease is the camera's, so the daemon asks as for openDevice), and
    // kLeaseBusy when the lease is held for another camera or connection.
    std::string acquireLease(const std::string& deviceKey, const std::string& transport);
    bool confirmLease(const std::string& token);
    bool releaseLease(const std::string& token);
    LeaseInfo queryLease();
    std::string queryLeaseJson();

    // Opens a camera and returns its device id. Throws kNotAuthorized when
    // polkit does not let this user use a camera (the daemon asks polkit for
    // the action com.orvel.device-helper.use-camera, which by default only the
    // user of the active local session has, and others after an
    // administrator's authentication), kLeaseBusy (with the holder's device
    // key) when another connection holds the lease, kNoSuchCamera when no such
    // camera is attached, kRequestFailed when the daemon could not open it.
    // The daemon answers every refused open alike; the library tells
    // kNotAuthorized apart by asking polkit the same question about this
    // connection itself (without an authentication dialog), which any process
    // may ask about itself. polkit that cannot be reached counts as
    // kNotAuthorized too: the daemon opens no camera without it.
    std::string openDevice(int vid, int pid, const std::string& serial);
    // Closes a camera this connection opened (the daemon ignores others);
    // returns once the daemon has closed it.
    void closeDevice(const std::string& deviceId);

    std::vector<Resolution> supportedResolutions(const std::string& deviceId);
    std::string supportedResolutionsJson(const std::string& deviceId);

    // Starts streaming an opened camera and opens its frame channel. Throws
    // kCameraGone when the camera is not open, kRequestFailed when the daemon
    // refused the stream, kProtocol when the channel cannot be opened.
    std::unique_ptr<FrameStream> startStream(const std::string& deviceId, const StreamOptions& options);
    // Stops a camera's stream (the daemon's StopStreaming; the stream's
    // readers see it end).
    void stopStreaming(const std::string& deviceId);
    // Closes this connection's cameras and frees its lease.
    void resetAllSessions();

    // UVC controls: SET_CUR of `data`, and a GET request (`request`, one of
    // kGetCur..kGetDef) for up to `length` bytes. Throw kRequestFailed when
    // the camera refuses or the device is not open; kInvalidArgument for a
    // unit or selector outside 0..255 or a length outside 1..65535.
    void setControl(const std::string& deviceId, int unit, int selector, const std::vector<std::uint8_t>& data);
    std::vector<std::uint8_t> getControl(const std::string& deviceId, int unit, int selector, int length,
                                         int request = kGetCur);
    // The standard controls an opened camera announces, read from the camera
    // now: the daemon's JSON list (GetDeviceControls in the interface XML,
    // share/dbus-1/interfaces/com.orvel.DeviceHelper.xml), each control with
    // its name, unit, selector, size, value layout and type, GET_INFO flags,
    // and min, max, step, default and current value. "[]" when the camera is
    // not open or announces none.
    std::string getDeviceControls(const std::string& deviceId);

    // The daemon's hot-plug monitor (DeviceHotplug messages, sent to the
    // daemon's one receiver: see DeviceHelperListener).
    bool startHotplugMonitor();
    void stopHotplugMonitor();
    // The camera's hardware button (HardButtonPressed messages).
    void setHardDetect(const std::string& deviceId, bool enable);
    // Still images while streaming: saved under `directory`, announced by
    // StillImageSaved.
    void setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                               const std::string& directory, bool pair);
    void requestRawCapture(const std::string& deviceId);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvel
