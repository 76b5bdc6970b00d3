#pragma once

// DeviceHelperServiceImpl: the one object in the daemon that owns USB cameras.
// It keeps one Session per opened camera, keyed by device id, plus the shared
// state of the open, streaming, hot-plug and callback paths.
//
// Threads
// - The operations (IDeviceHelperService, the ...For forms, the callback
//   slot, closeAllDevices, stopAllStreaming) may be called from any thread,
//   several at a time.
// - The daemon's main loop thread runs the hot-plug monitor's handlers
//   (arrivals, removal notices); the debounce worker confirms removals.
// - A streaming session runs three threads of its own: the streaming layer's
//   callback thread (onFrame), the video thread and the still thread; the
//   button watcher runs while it is enabled. An open pipeline (an open, or a
//   stream start's USB handle recovery) runs a watchdog thread.
// Fields and functions say which of these may touch or call them.
//
// Lock order: a lock is only taken while holding locks listed before it.
//   1. the hot-plug watcher's hotplugControlMutex
//   2. a session's streamMutex
//   3. the same session's hardDetectMutex
//   4. openMutex
//   5. sessionsMutex
//   6. the leaves, under which nothing is acquired: a session's handleMutex,
//      useMutex, stillSettingsMutex, stillMutex and rawMutex; the retired
//      contexts' retiredMutex; the watcher's pendingMutex and
//      attachedDeviceIdsMutex; callbackMutex.
// Joining a thread counts as waiting for every lock that thread takes:
// - A session's own threads take only leaves, so stream stop (streamMutex),
//   setHardDetect and the recovery (hardDetectMutex) and the destructor
//   (sessionsMutex) may join them. Teardown of a session needs neither its
//   streamMutex nor its hardDetectMutex: it runs once no operation holds
//   the session.
// - The debounce worker and the loop thread's handlers never take
//   hotplugControlMutex, under which the monitor's stop joins the one and
//   waits out the other.
// - Nothing waits for a streamMutex while holding sessionsMutex
//   (stopAllStreaming walks counted references after releasing it): a start
//   holding its streamMutex may wait for openMutex (the recovery), and an
//   open holding openMutex takes sessionsMutex.
// callbackMutex is held for the whole of every callback invocation, by
// threads that hold no other lock of the service (save hotplugControlMutex,
// held by the starter while the loop thread reports the devices present at
// monitor start). So a callback must not call back into the service:
// setCallback and clearCallbackIf wait for callbackMutex, and stream stop,
// setHardDetect and teardown join the very threads that report.

#include "device_helper_service.h"
#include "device_id.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <libuvc/libuvc.h>

#include "camera_handle.h"
#include "client_identity.h"
#include "frame_channel_writer.h"
#include "hotplug/hotplug_debounce_clock.h"
#include "hotplug/hotplug_watcher.h"
#include "retired_contexts.h"
#include "session/turbo_jpeg_decompressor.h"

namespace spdlog {
class logger;
}
namespace ov::platform {
class EventLoop;
}

namespace device_helper {

struct UsbDeviceProperties;
class UvcLibraryContext;
class UvcStream;

class DeviceHelperServiceImpl : public IDeviceHelperService, private HotplugSink {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    struct Session;
    class SessionRef;
    using PendingHotplugRemoval = device_helper::PendingHotplugRemoval;

    // `loop` is the daemon's main event loop, to which the hot-plug monitor
    // attaches its udev monitor (null: the monitor cannot start). It must
    // outlive the service. `clock` times the removal debounce and the
    // retired-context hold-off (null: the steady clock). The hot-plug thread
    // rules are at startHotplugMonitor.
    explicit DeviceHelperServiceImpl(ov::platform::EventLoop* loop = nullptr,
                                     std::unique_ptr<HotplugDebounceClock> clock = nullptr);
    // Stops the hot-plug monitor, closes every session and leaves the retired
    // library contexts to the system. Runs once no operation is in progress.
    ~DeviceHelperServiceImpl() override;

    DeviceHelperServiceImpl(const DeviceHelperServiceImpl&) = delete;
    DeviceHelperServiceImpl& operator=(const DeviceHelperServiceImpl&) = delete;

    // --- IDeviceHelperService: refusals and failure values are at the
    // interface. Any thread.
    std::string enumerateDevices() override;
    std::string openDevice(int vid, int pid, const std::string& serial) override;
    std::string getSupportedResolutions(const std::string& deviceId) override;
    void closeDevice(const std::string& deviceId) override;
    using IDeviceHelperService::startStreaming;
    bool startStreaming(const std::string& deviceId, int width, int height, int fps, int format, bool decodeFrame,
                        bool deliverNativeMjpeg, bool captureRawOnly, std::string& shmName,
                        std::string& semNotEmptyName, std::string& semEmptyName) override;
    void stopStreaming(const std::string& deviceId) override;
    bool setDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl,
                          const std::vector<uint8_t>& data) override;
    bool getDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl, int len, int reqCode,
                          std::vector<uint8_t>& out) override;
    // The hot-plug monitor's thread rules are HotplugWatcher's: its start
    // from another thread than the main loop's needs the loop running;
    // callbacks must not start or stop it.
    bool startHotplugMonitor() override;
    void stopHotplugMonitor() override;
    bool setHardDetect(const std::string& deviceId, bool enable) override;
    void requestRawCapture(const std::string& deviceId) override;
    void setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                               const std::string& savePath, bool pairImage) override;

    // The standard controls the camera's descriptors announce, with the
    // limits and values the camera reports, as the JSON array of
    // deviceControlsJson (device_control_list.h); "[]" for an unknown id or a
    // session without a camera handle. Holds handleMutex shared while it
    // asks the camera. Any thread.
    std::string getDeviceControls(const std::string& deviceId);

    // --- requests on behalf of a client process
    // The virtual operations above act with the daemon's own rights (no
    // client). These take the identity of the requesting client: the channel
    // objects of a stream belong to the client that starts it, and still
    // files and their directory are made with the rights of the client that
    // named the directory (ScopedClientRights). Any thread; results as for
    // startStreaming and setStillImageInStream.
    bool startStreamingFor(const std::optional<ClientIdentity>& client, const std::string& deviceId, int width,
                           int height, int fps, int format, bool decodeFrame, bool deliverNativeMjpeg,
                           bool captureRawOnly, std::string& shmName, std::string& semNotEmptyName,
                           std::string& semEmptyName);
    void setStillImageInStreamFor(const std::optional<ClientIdentity>& client, const std::string& deviceId,
                                  int streamWidth, int streamHeight, const std::string& savePath, bool pairImage);

    // Time limits of the control requests the service sends: a client's
    // control read or write and the File-validate write, and one poll of the
    // button watcher. A camera that stops answering holds a request, and so
    // a close, a stream stop or the pause of the button watcher waiting for
    // it, no longer than this.
    static constexpr std::chrono::milliseconds controlRequestTimeout{5000};
    static constexpr std::chrono::milliseconds buttonPollTimeout{1000};

    // The vendor id an open (or the stream start's recovery) of `vid` looks
    // for: kCameraVendorId for 0 (any) and for kCameraVendorId itself; -1 for
    // every other vendor, which is refused.
    static int cameraSearchVendorId(int vid);

    // Sent to the camera (unit 1, selector 13, SET_CUR) after every saved
    // still image or pair: tells it the image has been taken over.
    static constexpr std::array<uint8_t, 5> fileValidatePayload{0xA5, 0x5A, 0x46, 0x56, 0x01};

    // The suffix of a session's channel names: the device id with ':', '.',
    // '/' and control bytes replaced by '_', cut to its last 20 characters.
    // Any thread.
    static std::string channelSuffix(const std::string& deviceId);

    // --- callback slot (any thread but a callback's own: see callbackMutex)
    // Stores the single client callback (may be null), replacing any previous
    // one. Returns after any callback in progress has finished.
    void setCallback(IDeviceHelperCallback* cb);
    // Clears the callback only if it is `cb`. Returns after any callback in
    // progress has finished, so the caller may then destroy `cb`.
    void clearCallbackIf(IDeviceHelperCallback* cb);

    // Looks a session up under sessionsMutex. The returned reference keeps the
    // session alive (and its library handles open) until it is dropped; it is
    // empty for an unknown id. Any thread.
    SessionRef getSession(const std::string& deviceId);

    // The device id and its canonical form (device_id.h). Any thread.
    static std::string makeDeviceId(int vid, int pid, const std::string& serial);
    static std::string canonicalDeviceId(const std::string& deviceId);

    // Stops every stream, then closes every session. Any thread.
    void closeAllDevices();
    // Stops the stream, video and still threads of every streaming session
    // and releases its channel objects and decompressor, as a stop does (the
    // names stay in the session). Any thread.
    void stopAllStreaming();

    // --- retired library contexts (RetiredContexts says when they are
    // released). Any thread.
    void retireUvcContext(std::unique_ptr<UvcLibraryContext> context);
    // Closes the session's camera: the streaming layer (which uses the
    // handle), then the camera, and hands back its library contexts for
    // retireUvcContext. The caller holds handleMutex exclusively while other
    // threads may use the handle (the recovery), or is the session's teardown.
    static std::unique_ptr<UvcLibraryContext> closeCameraHandle(Session& session);
    // An open pipeline's step (openMutex held).
    void releaseRetiredUvcContextsBeforeOpen();
    // The destructor's step.
    void abandonRetiredUvcContexts();
    // The hot-plug handlers call it on the loop thread.
    void noteUvcHotplugEvent(bool arrived);

    // --- frame and still pipeline, button watcher
    // The streaming layer's frame callback; `userData` is the session. The
    // streaming layer's callback thread only.
    static void frameCallbackStatic(uvc_frame_t* frame, void* userData);
    // Routes one compressed frame of a running stream: to the still queue
    // and/or the video thread's queue, which keeps the 3 newest. The
    // streaming layer's callback thread only.
    void onFrame(Session* session, uvc_frame_t* frame);
    // The bodies of a session's video thread, still thread and button
    // watcher; each runs until its stop flag is raised (the video thread also
    // ends when the camera ends the stream: see Session::streamEnded).
    void videoProcessThreadFunc(Session* session);
    void stillNotifyThreadFunc(Session* session);
    void hardDetectThreadFunc(Session* session);
    // The video thread's work on one frame taken from the queue: reads the
    // JPEG header (a frame whose header cannot be read is dropped and the
    // decompressor replaced), sends a still image of the stream (wider than
    // the stream) to the still queue, and decodes the rest into the slot or
    // writes them there as MJPEG records, whichever the stream delivers; a
    // frame the slot cannot hold is dropped. `width` and `height` are the
    // size the camera announced; `jpeg` may be left empty. Video thread only,
    // or a caller that owns the session's stream fields while no video
    // thread runs.
    void handleVideoFrame(Session& session, std::vector<uint8_t>& jpeg, int width, int height, int64_t timestampMs,
                          bool rawCapture, int32_t n);

protected:
    // Calls `fn(callback)` with callbackMutex held, or drops the event when no
    // callback is set. Every report to the client goes through here. Any
    // thread holding no lock of the service (see the lock order).
    template <typename Fn>
    void invokeCallback(Fn&& fn);

private:
    // --- the open pipeline (device_open_close.cpp); openMutex held
    // Runs the open under the open watchdog: the retired contexts' hold-off,
    // finding and opening the camera, storing its session under `id`. A
    // session that was stored under `id` meanwhile is handed back through
    // `displaced` for the caller to close. False when the open fails (each
    // failure is logged).
    bool runOpenPipeline(int vid, int pid, const std::string& serial, const std::string& id,
                         std::unique_ptr<Session>& displaced);
    // Creates library contexts and finds the camera, up to 5 times 250 ms
    // apart. The found camera, or an empty one (a failed probe's contexts
    // are released at once).
    CameraHandle findCamera(int vid, int pid, const std::string& serial);
    // Opens the found camera's handle; a session holding it, or null with
    // the camera released.
    std::unique_ptr<Session> openFoundCamera(CameraHandle camera);

    // Stops everything a session runs and releases its library objects in the
    // closing order; the session must already be out of `sessions` and
    // unused (waitUntilUnused). Any thread but the session's own.
    void shutdownSession(Session& session);
    // Clears isStreaming, tells the video thread to end and wakes it on the
    // frame queue and, through semEmpty, on the slot. True when semEmpty was
    // posted, false when there is none; throws what a failed post throws.
    // streamMutex held, or teardown.
    bool requestVideoThreadStop(Session& session);
    // Stops a running stream: the library stream, then the video thread.
    // The caller holds the session's streamMutex, or is its teardown.
    void stopVideoPipeline(Session& session);
    // Stops the camera stream of the session and returns once the streaming
    // layer's callback thread has ended. streamMutex held, or teardown.
    void stopLibraryStream(Session& session);
    // Stops and joins the still thread. streamMutex held, or teardown.
    void stopStillThread(Session& session);

    // --- stream start and stop (stream_start_stop.cpp); the caller holds the
    // session's streamMutex.
    bool startStreamingLocked(Session& session, const std::optional<ClientIdentity>& client, int width, int height,
                              int fps, int format, bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly,
                              std::string& shmName, std::string& semNotEmptyName, std::string& semEmptyName);
    // Steps of a start, in order; each logs its own failure. An existing
    // stream is shared when the options match, else the start is refused.
    bool shareRunningStream(Session& session, bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly,
                            std::string& shmName, std::string& semNotEmptyName, std::string& semEmptyName);
    // False when the camera's device descriptor cannot be read.
    bool logDeviceDescriptor(Session& session);
    // Logs the library's dump of the camera's descriptors through a freshly
    // made diagnostic file; a file that cannot be made is only logged.
    void writeDiagnosticDump(Session& session);
    // Negotiates (with the fallbacks) and starts the camera stream, with the
    // USB handle recovery when the start fails.
    bool startCameraStream(Session& session, int fmt, int width, int height);
    // Names and creates the channel objects for `client`, the slot sized for
    // frameBytes: under the names channelSuffix gives, or, when someone else
    // holds one of those, under that suffix and 16 random hexadecimal digits.
    // On failure undoes the camera start (abandonCameraStart).
    bool createFrameChannel(Session& session, const std::optional<ClientIdentity>& client, int width, int height,
                            bool decodeFrame);
    // The three channel objects under "cap_shm_", "cap_sn_" and "cap_se_" +
    // `suffix`, each logged as it is made, first removing leftovers of those
    // names when asked. Throws what ov::binder throws (NameTakenError: a name
    // is held by someone else).
    void createChannelObjects(Session& session, const std::string& suffix, uint64_t capacity,
                              const std::optional<ov::binder::Owner>& owner, bool replaceLeftovers);
    // On failure undoes the camera start (abandonCameraStart).
    bool createDecompressor(Session& session);
    // Drops the channel objects and stops the camera stream of a start that
    // cannot complete.
    void abandonCameraStart(Session& session);
    // Negotiation with the MJPEG and common-size fallbacks.
    bool negotiateStream(Session& session, int fmt, int width, int height, uvc_stream_ctrl_t& ctrl);
    // Starts the camera stream through the session's streaming layer.
    uvc_error_t startLibraryStream(Session& session, const uvc_stream_ctrl_t& ctrl);
    // Closes and reopens the camera, negotiates once more and starts the
    // camera stream again.
    bool recoverUsbHandle(Session& session, uvc_error_t startError, int fmt, int width, int height);
    // The recovery's steps after the old handle is gone (openMutex held).
    bool reopenAndRestart(Session& session, int fmt, int width, int height);
    // Destroys the decompressor and the channel objects, in stop order.
    void releaseStreamResources(Session& session, bool log);
    // Raises isStreaming and starts the still and video threads; when a
    // thread cannot start, undoes the whole start and returns false.
    bool startWorkerThreads(Session& session);
    void stopStreamingLocked(Session& session);

    // --- frame and still pipeline (frame_pipeline.cpp, still_capture.cpp)
    // The streaming layer's callback thread or the video thread.
    void queueStillFrame(Session& session, std::vector<uint8_t> data);
    // The two ways a video frame reaches the slot; n is the frame's running
    // count for the throttled lines. Video thread only.
    void writeDecodedFrame(Session& session, const uint8_t* jpeg, size_t bytes, int width, int height,
                           int64_t timestampMs, int32_t n);
    void writeNativeFrame(Session& session, const uint8_t* jpeg, size_t bytes, int width, int height,
                          int64_t timestampMs, bool rawCapture, int32_t n);
    // The camera has ended the running stream: removes the channel's names
    // and raises streamEnded. Video thread only.
    void endChannelOfEndedStream(Session& session);
    // The File-validate control write after a saved still or pair; `kind`
    // is "single" or "pair". Still thread only.
    void sendFileValidate(Session& session, const char* kind);

    // --- HotplugSink: what the hot-plug watcher reports.
    // Holds the retired contexts' releases off. Loop thread.
    void usbEventNoticed(bool arrived) override;
    // Reports the arrival to the client. Loop thread.
    void cameraArrived(const UsbDeviceProperties& device) override;
    // Closes the camera's session, then reports the removal. Debounce worker.
    void cameraRemoved(const std::string& deviceId, const PendingHotplugRemoval& removal) override;

    std::map<std::string, std::unique_ptr<Session>> sessions;  // sessionsMutex
    // Guards `sessions`, the table (not the sessions in it). Lock order: 5,
    // after openMutex. Held briefly (a lookup, an insertion, an erasure, a
    // copy of the keys), save by the destructor for its whole walk.
    std::mutex sessionsMutex;
    // Admits one open pipeline at a time: an open (which refuses to wait for
    // it) or a stream start's USB handle recovery (which waits). Lock order:
    // 4, after a session's streamMutex and hardDetectMutex.
    std::mutex openMutex;
    // Times the removal debounce and the retired contexts' hold-off.
    const std::unique_ptr<HotplugDebounceClock> debounceClock;  // any thread
    // The library contexts of closed cameras, with their release hold-off
    // and their own lock (retiredMutex, a leaf).
    RetiredContexts retired;
    IDeviceHelperCallback* callback = nullptr;  // callbackMutex
    // Guards `callback` and is held for the whole of every callback
    // invocation. A leaf (see the lock order for who may hold what).
    std::mutex callbackMutex;
    std::shared_ptr<spdlog::logger> logger;  // any thread; set at construction
    // The USB hot-plug monitor and its removal debounce, reporting to this
    // service; its hotplugControlMutex is first in the lock order. Declared
    // last: it goes first, before what it reports to.
    HotplugWatcher watcher;
};

// The record of one opened camera.
//
// Lifetime: `sessions` owns every Session exclusively. An operation that looks a
// session up holds a SessionRef, which counts as a user of the session;
// closeDevice (and every other teardown) first takes the session out of the
// table, so no new user can find it, then waits until the last SessionRef is
// gone before it stops the threads and closes the library handles. So a session
// and its handles stay valid for as long as any operation works on it, and a
// teardown never runs under an operation in progress. A thread must not close a
// session while it holds a SessionRef to that same session.
//
// Who touches a field is noted at it:
// - "set at open": written by the open before the session enters the table,
//   read-only afterwards; any thread.
// - "streamMutex": stream start, stop and stopAllStreaming, which hold the
//   session's streamMutex. "Read by the video (still) thread": that thread
//   reads it while it runs; a start writes it before creating the thread,
//   a stop joins the thread before writing it again.
// - "video thread", "still thread", "button watcher": that thread only; the
//   next thread of the kind starts after the previous one has been joined.
// - Teardown (shutdownSession) runs once no operation holds the session; it
//   stops the session's threads before it releases what they use.
struct DeviceHelperServiceImpl::Session {
    struct RawFrame {
        std::vector<uint8_t> data;
        int32_t width = 0;
        int32_t height = 0;
        int64_t timestampMs = 0;
        bool rawCapture = false;
    };
    struct StillFrame {
        std::vector<uint8_t> data;
        int32_t sequence = 0;
    };

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The still settings as one immutable value: setStillImageInStream
    // publishes a new one, the frame and still threads read whichever is
    // current, so none of them ever sees a half-written save path.
    struct StillSettings {
        bool stillInStream = false;
        int32_t stillStreamWidth = 0;
        int32_t stillStreamHeight = 0;
        std::string stillSavePath;
        bool pairImage = false;
        // The client that named the save directory; still files are made with
        // its rights (none: the stream starter's, else the daemon's).
        std::optional<ClientIdentity> client;
    };

    // The camera (its library contexts, device and handle): set at open;
    // replaced by the USB handle recovery of a stream start (streamMutex,
    // hardDetectMutex and handleMutex held) and closed at teardown. Read
    // under streamMutex or handleMutex, and by the button watcher, which the
    // recovery pauses first.
    CameraHandle camera;
    // The USB handle recovery of a stream start replaces the camera while
    // the session is in use: it holds this exclusively for the swap, and
    // every use of the handle outside stream start, stop and teardown
    // (controls, resolutions, the File-validate write) holds it shared. Lock
    // order: a leaf, taken last.
    std::shared_mutex handleMutex;
    // The streaming layer on deviceHandle; exists from the first stream start
    // until the handle is closed (it must go before the handle).
    std::unique_ptr<UvcStream> stream;  // streamMutex
    // Serialises stream start, stream stop and stopAllStreaming on this
    // session and guards the fields marked streamMutex. Lock order: 2, before
    // this session's hardDetectMutex (see the top of this file).
    std::mutex streamMutex;
    int32_t vid = 0;  // set at open
    int32_t pid = 0;  // set at open
    std::string serial;  // set at open
    std::atomic<bool> isStreaming{false};  // changed under streamMutex; read by any thread
    std::atomic<bool> hardDetectStop{false};  // changed under hardDetectMutex; read by the button watcher
    bool hardButtonLatched = false;  // button watcher
    bool hardDetectEnabled = false;  // hardDetectMutex
    std::thread hardDetectThread;  // hardDetectMutex
    // Serialises setHardDetect calls for this session (hardDetectEnabled and
    // hardDetectThread), which clients may make at the same time, and the
    // recovery's pause of the watcher. Lock order: 3, after this session's
    // streamMutex, before openMutex.
    std::mutex hardDetectMutex;
    // Raised by any thread; taken by the streaming layer's callback thread.
    std::atomic<bool> rawCaptureRequested{false};
    int32_t stillSequence = 0;  // stillMutex
    std::deque<StillFrame> stillQueue;  // stillMutex
    // Guards stillQueue and stillSequence, and the raising of stillThreadStop
    // (so the still thread cannot miss it between its check and its wait).
    // A leaf.
    std::mutex stillMutex;
    std::condition_variable stillCv;
    std::thread stillNotifyThread;  // streamMutex
    // Raised under stillMutex, lowered under streamMutex before the still
    // thread starts; read by the still thread.
    std::atomic<bool> stillThreadStop{false};
    std::deque<RawFrame> rawQueue;  // rawMutex
    // Byte buffers of frames already handled, reused for the next frames so
    // that the callback thread does not allocate per frame. Guarded by rawMutex.
    std::vector<std::vector<uint8_t>> spareFrameBuffers;
    // Guards rawQueue and spareFrameBuffers, and the raising of
    // videoThreadStop (as stillMutex does for the still thread). A leaf.
    std::mutex rawMutex;
    std::condition_variable rawCv;
    std::thread videoProcessThread;  // streamMutex
    // Raised under rawMutex, lowered under streamMutex before the video
    // thread starts; read by the video thread.
    std::atomic<bool> videoThreadStop{false};
    // Raised by the video thread when the camera ended the stream by itself
    // (the streaming layer has no transfer left): the thread has removed the
    // channel's names, so the reader learns the stream is over, and has
    // ended. The stream still needs its stop (the next start runs it).
    // Lowered under streamMutex before the video thread starts.
    std::atomic<bool> streamEnded{false};
    DeviceHelperServiceImpl* owner = nullptr;  // set at open
    std::string deviceId;  // set at open
    int32_t logFrameCount = 0;  // video thread
    SteadyTime lastFrameTime{};  // video thread
    int32_t windowFrames = 0;  // video thread
    int64_t windowIntervalMs = 0;  // video thread
    // The frame channel (shm, semNotEmpty, semEmpty and their names):
    // streamMutex; its slot is the video thread's while that runs (a stop
    // wakes it through wakeWriter()).
    ov::binder::FrameChannelWriter channel;
    int32_t streamWidth = 0;  // streamMutex
    int32_t streamHeight = 0;  // streamMutex
    bool nativePassthrough = false;  // streamMutex
    bool decodeFrame = true;  // streamMutex; read by the video thread
    bool deliverNativeMjpeg = false;  // streamMutex; read by the video thread
    bool captureRawOnly = false;  // streamMutex; read by the video thread
    // Bytes of the larger of the requested and the negotiated picture (a
    // fallback may negotiate a larger one); the slot has room for it.
    uint64_t frameBytes = 0;  // streamMutex; read by the video thread
    // streamMutex while no video thread runs; the video thread's own while it
    // runs (it replaces the decompressor after a bad frame).
    TurboJpegDecompressor tjHandle;
    int32_t pairState = 0;  // still thread
    std::vector<uint8_t> pairFirstImage;  // still thread
    // The client that started the running stream (its channel objects belong
    // to it); set at every start. streamMutex; read by the still thread.
    std::optional<ClientIdentity> streamClient;

    // The current still settings, and their replacement. Any thread.
    std::shared_ptr<const StillSettings> stillSettings() const;
    void publishStillSettings(std::shared_ptr<const StillSettings> settings);

    // --- use count (see the comment above the struct). Any thread; a thread
    // waiting until unused must not hold a SessionRef to the session.
    void acquireUse();
    void releaseUse();
    void waitUntilUnused();

private:
    // Guards the pointer stillSettings_ (the settings themselves are
    // immutable). A leaf.
    mutable std::mutex stillSettingsMutex;
    std::shared_ptr<const StillSettings> stillSettings_ = std::make_shared<const StillSettings>();

    // Guards useCount. A leaf (getSession takes it under sessionsMutex).
    std::mutex useMutex;
    std::condition_variable useCv;
    int useCount = 0;
};

// A counted reference to a session, returned by getSession. Move-only; empty
// when the id was not found. One owner at a time; it may move between threads.
class DeviceHelperServiceImpl::SessionRef {
public:
    SessionRef() = default;
    explicit SessionRef(Session* session);  // takes a use of `session` (may be null)
    ~SessionRef();
    SessionRef(SessionRef&& other) noexcept;
    SessionRef& operator=(SessionRef&& other) noexcept;
    SessionRef(const SessionRef&) = delete;
    SessionRef& operator=(const SessionRef&) = delete;

    Session* get() const { return session_; }
    Session* operator->() const { return session_; }
    Session& operator*() const { return *session_; }
    explicit operator bool() const { return session_ != nullptr; }

private:
    Session* session_ = nullptr;
};

template <typename Fn>
void DeviceHelperServiceImpl::invokeCallback(Fn&& fn)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (callback != nullptr) {
        fn(*callback);
    }
}

}  // namespace device_helper
