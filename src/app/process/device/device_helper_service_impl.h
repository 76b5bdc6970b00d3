#pragma once

// DeviceHelperServiceImpl: the one object in the daemon that owns USB cameras.
// It keeps one Session per opened camera, keyed by device id, plus the shared
// state of the open, streaming, hot-plug and callback paths.
//
// Lock order: a session's streamMutex, then its hardDetectMutex, then
// openMutex, then sessionsMutex and retiredMutex; sessionsMutex before
// retiredMutex. Apart from openMutex no lock is held while sessionsMutex is
// acquired, so nothing waits for a streamMutex while holding sessionsMutex
// (stopAllStreaming walks counted references after releasing it): a stream
// start holding its streamMutex may wait for openMutex (the USB handle
// recovery), and an open holding openMutex takes sessionsMutex. A session's
// own threads never take sessionsMutex or streamMutex, so teardown may join
// them while holding either. A session's handleMutex is taken last and
// nothing is acquired while it is held. callbackMutex is held for the whole duration of
// every callback invocation; the frame and still threads take it alone.

#include "device_helper_service.h"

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

#include "client_identity.h"
#include "hotplug_debounce_clock.h"

namespace spdlog {
class logger;
}
namespace ov::binder {
class SharedMemory;
class Semaphore;
}  // namespace ov::binder
namespace ov::platform {
class EventLoop;
}

namespace device_helper {

class UsbHotplugSource;
struct UsbDeviceProperties;
class UvcLibraryContext;
class UvcStream;

class DeviceHelperServiceImpl : public IDeviceHelperService {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    struct Session;
    class SessionRef;

    // A removal notice waiting for its debounce delay.
    struct PendingHotplugRemoval {
        int32_t vid = 0;
        int32_t pid = 0;
        std::string serial;
        SteadyTime dueTime{};
    };

    // `loop` is the daemon's main event loop, to which the hot-plug monitor
    // attaches its udev monitor (null: the monitor cannot start). It must
    // outlive the service. `clock` times the removal debounce and the
    // retired-context hold-off (null: the steady clock). The hot-plug thread
    // rules are at startHotplugMonitor.
    explicit DeviceHelperServiceImpl(ov::platform::EventLoop* loop = nullptr,
                                     std::unique_ptr<HotplugDebounceClock> clock = nullptr);
    ~DeviceHelperServiceImpl() override;

    DeviceHelperServiceImpl(const DeviceHelperServiceImpl&) = delete;
    DeviceHelperServiceImpl& operator=(const DeviceHelperServiceImpl&) = delete;

    // --- IDeviceHelperService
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
    // The USB hot-plug monitor runs on the main loop's thread: arrivals,
    // removal notices and the devices found present at start are handled
    // there; confirmed removals on the debounce worker.
    // - startHotplugMonitor() on the loop thread (the daemon's start-up, before
    //   the loop runs) attaches at once; from another thread it posts the
    //   attachment to the loop and returns once it is in place, so the loop
    //   must be running there.
    // - stopHotplugMonitor() may be called from any thread, whether the loop
    //   runs or has stopped: once it returns no notice is being handled or
    //   will be. The destructor stops the monitor the same way.
    // - Start and stop are serialised; callbacks must not call them.
    bool startHotplugMonitor() override;
    void stopHotplugMonitor() override;
    bool setHardDetect(const std::string& deviceId, bool enable) override;
    void requestRawCapture(const std::string& deviceId) override;
    void setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                               const std::string& savePath, bool pairImage) override;

    // --- requests on behalf of a client process
    // The virtual operations above act with the daemon's own rights (no
    // client). These take the identity of the requesting client: the channel
    // objects of a stream belong to the client that starts it, and still
    // files and their directory are made with the rights of the client that
    // named the directory (ScopedClientRights).
    bool startStreamingFor(const std::optional<ClientIdentity>& client, const std::string& deviceId, int width,
                           int height, int fps, int format, bool decodeFrame, bool deliverNativeMjpeg,
                           bool captureRawOnly, std::string& shmName, std::string& semNotEmptyName,
                           std::string& semEmptyName);
    void setStillImageInStreamFor(const std::optional<ClientIdentity>& client, const std::string& deviceId,
                                  int streamWidth, int streamHeight, const std::string& savePath, bool pairImage);

    // Sent to the camera (unit 1, selector 13, SET_CUR) after every saved
    // still image or pair: tells it the image has been taken over.
    static constexpr std::array<uint8_t, 5> fileValidatePayload{0xA5, 0x5A, 0x46, 0x56, 0x01};

    // The suffix of a session's channel names: the device id with ':' and '.'
    // replaced by '_', cut to its last 20 characters.
    static std::string channelSuffix(const std::string& deviceId);

    // --- callback slot
    // Stores the single client callback (may be null), replacing any previous one.
    void setCallback(IDeviceHelperCallback* cb);
    // Clears the callback only if it is `cb`. Returns after any callback in
    // progress has finished, so the caller may then destroy `cb`.
    void clearCallbackIf(IDeviceHelperCallback* cb);

    // Looks a session up under sessionsMutex. The returned reference keeps the
    // session alive (and its library handles open) until it is dropped.
    SessionRef getSession(const std::string& deviceId);

    // vid and pid as four lower-case hex digits each (low 16 bits), joined by
    // ':', then ':' and the serial byte for byte when it is not empty.
    static std::string makeDeviceId(int vid, int pid, const std::string& serial);

    void closeAllDevices();
    void stopAllStreaming();

    // --- retired library contexts
    // Queues the library contexts of a closed camera for later release (null
    // is ignored) and holds releases off for 2000 ms.
    void retireUvcContext(std::unique_ptr<UvcLibraryContext> context);
    // Closes the session's camera: the streaming layer, the device handle and
    // the device reference, and hands back its library contexts for
    // retireUvcContext. The caller holds handleMutex exclusively while other
    // threads may use the handle.
    static std::unique_ptr<UvcLibraryContext> closeCameraHandle(Session& session);
    void releaseRetiredUvcContextsBeforeOpen();
    void abandonRetiredUvcContexts();
    void noteUvcHotplugEvent(bool arrived);

    // --- frame and still pipeline, button watcher
    static void frameCallbackStatic(uvc_frame_t* frame, void* userData);
    void onFrame(Session* session, uvc_frame_t* frame);
    void videoProcessThreadFunc(Session* session);
    void stillNotifyThreadFunc(Session* session);
    void hardDetectThreadFunc(Session* session);

protected:
    // Calls `fn(callback)` with callbackMutex held, or drops the event when no
    // callback is set. Every report to the client goes through here.
    template <typename Fn>
    void invokeCallback(Fn&& fn);

private:
    // Stops everything a session runs and releases its library objects in the
    // closing order; the session must already be out of `sessions`.
    void shutdownSession(Session& session);
    // Clears isStreaming, tells the video thread to end and wakes it on the
    // frame queue and, through semEmpty, on the slot. True when semEmpty was
    // posted, false when there is none; throws what a failed post throws.
    bool requestVideoThreadStop(Session& session);
    // Stops a running stream: the library stream, then the video thread.
    // The caller holds the session's streamMutex.
    void stopVideoPipeline(Session& session);
    // Stops the camera stream of the session and lets its streaming layer go.
    void stopLibraryStream(Session& session);
    void stopStillThread(Session& session);

    // --- stream start and stop (stream_start_stop.cpp); the caller holds the
    // session's streamMutex.
    bool startStreamingLocked(Session& session, const std::optional<ClientIdentity>& client, int width, int height,
                              int fps, int format, bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly,
                              std::string& shmName, std::string& semNotEmptyName, std::string& semEmptyName);
    void writeDiagnosticDump(Session& session);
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
    bool startWorkerThreads(Session& session);
    void stopStreamingLocked(Session& session);

    // --- frame and still pipeline (frame_pipeline.cpp, still_capture.cpp)
    void queueStillFrame(Session& session, std::vector<uint8_t> data);
    // The two ways a video frame reaches the slot; n is the frame's running
    // count for the throttled lines.
    void writeDecodedFrame(Session& session, const uint8_t* jpeg, size_t bytes, int width, int height,
                           int64_t timestampMs, int32_t n);
    void writeNativeFrame(Session& session, const uint8_t* jpeg, size_t bytes, int width, int height,
                          int64_t timestampMs, bool rawCapture, int32_t n);
    // The File-validate control write after a saved still or pair; `kind`
    // is "single" or "pair".
    void sendFileValidate(Session& session, const char* kind);
    void stopHotplugRemoveDebounceWorker();

    // --- USB hot-plug monitor (hotplug_monitor.cpp) and removal debounce
    // (hotplug_debounce.cpp)
    // Steps of startHotplugMonitor that run on the main loop's thread.
    bool attachHotplugMonitorOnLoopThread();
    void detachHotplugMonitor();
    void handleUsbDeviceAttached(const UsbDeviceProperties& device);
    void handleUsbDeviceRemoved(const UsbDeviceProperties& device);
    void startHotplugRemoveDebounceWorker();
    void queueHotplugDeviceRemoval(int vid, int pid, const std::string& serial);
    void cancelHotplugDeviceRemoval(const std::string& deviceId);
    void hotplugRemoveDebounceThreadFunc();
    bool isUsbDeviceStillAttached(int vid, int pid, const std::string& serial) const;
    void confirmHotplugDeviceRemoval(const std::string& deviceId, const PendingHotplugRemoval& removal);

    std::map<std::string, std::unique_ptr<Session>> sessions;
    std::mutex sessionsMutex;
    std::mutex openMutex;
    std::deque<std::unique_ptr<UvcLibraryContext>> retiredContexts;
    std::mutex retiredMutex;
    std::condition_variable retiredCv;
    SteadyTime retiredReleaseNotBefore;
    // --- USB hot-plug monitor (hotplug_monitor.cpp)
    // The daemon's main loop; not owned.
    ov::platform::EventLoop* const mainLoop;
    // Serialises startHotplugMonitor and stopHotplugMonitor.
    std::mutex hotplugControlMutex;
    // The udev monitor attached to mainLoop; exists while the monitor runs.
    std::unique_ptr<UsbHotplugSource> notifyPort;
    // Registrations of the arrival and removal handlers with notifyPort (0 = none).
    unsigned int attachedIterator = 0;
    unsigned int removedIterator = 0;
    std::atomic<bool> hotplugRunning{false};
    IDeviceHelperCallback* callback = nullptr;
    std::mutex callbackMutex;
    std::set<std::string> attachedDeviceIds;
    std::mutex attachedDeviceIdsMutex;
    std::thread debounceThread;
    std::map<std::string, PendingHotplugRemoval> pendingRemovals;
    std::mutex pendingMutex;
    std::condition_variable pendingCv;
    std::atomic<bool> debounceStop{false};
    const std::unique_ptr<HotplugDebounceClock> debounceClock;
    std::shared_ptr<spdlog::logger> logger;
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

    std::unique_ptr<UvcLibraryContext> context;
    uvc_device_t* device = nullptr;
    uvc_device_handle_t* deviceHandle = nullptr;
    // The USB handle recovery of a stream start replaces context, device and
    // deviceHandle while the session is in use: it holds this exclusively for
    // the swap, and every use of deviceHandle outside stream start, stop and
    // teardown (controls, resolutions, the File-validate write) holds it
    // shared.
    std::shared_mutex handleMutex;
    // The streaming layer on deviceHandle; exists from the first stream start
    // until the handle is closed (it must go before the handle).
    std::unique_ptr<UvcStream> stream;
    // Serialises stream start, stop and the stream part of teardown for this
    // session (see the lock order at the top of this file).
    std::mutex streamMutex;
    int32_t vid = 0;
    int32_t pid = 0;
    std::string serial;
    std::atomic<bool> isStreaming{false};
    std::atomic<bool> hardDetectStop{false};
    bool hardButtonLatched = false;
    bool hardDetectEnabled = false;
    std::thread hardDetectThread;
    // Serialises setHardDetect calls for this session (hardDetectEnabled and
    // hardDetectThread), which clients may make at the same time.
    std::mutex hardDetectMutex;
    std::atomic<bool> rawCaptureRequested{false};
    int32_t stillSequence = 0;  // guarded by stillMutex; read without it for the pair index
    std::deque<StillFrame> stillQueue;
    std::mutex stillMutex;
    std::condition_variable stillCv;
    std::thread stillNotifyThread;
    std::atomic<bool> stillThreadStop{false};
    std::deque<RawFrame> rawQueue;
    // Byte buffers of frames already handled, reused for the next frames so
    // that the callback thread does not allocate per frame. Guarded by rawMutex.
    std::vector<std::vector<uint8_t>> spareFrameBuffers;
    std::mutex rawMutex;
    std::condition_variable rawCv;
    std::thread videoProcessThread;
    std::atomic<bool> videoThreadStop{false};
    DeviceHelperServiceImpl* owner = nullptr;
    std::string deviceId;
    int32_t logFrameCount = 0;
    SteadyTime lastFrameTime{};
    int32_t windowFrames = 0;
    int64_t windowIntervalMs = 0;
    std::unique_ptr<ov::binder::SharedMemory> shm;
    std::unique_ptr<ov::binder::Semaphore> semNotEmpty;
    std::unique_ptr<ov::binder::Semaphore> semEmpty;
    std::string shmName;
    std::string semNotEmptyName;
    std::string semEmptyName;
    int32_t streamWidth = 0;
    int32_t streamHeight = 0;
    bool nativePassthrough = false;
    bool decodeFrame = true;
    bool deliverNativeMjpeg = false;
    bool captureRawOnly = false;
    uint64_t frameBytes = 0;
    void* tjHandle = nullptr;
    int32_t pairState = 0;
    std::vector<uint8_t> pairFirstImage;
    // The client that started the running stream (its channel objects belong
    // to it); set at every start.
    std::optional<ClientIdentity> streamClient;

    std::shared_ptr<const StillSettings> stillSettings() const;
    void publishStillSettings(std::shared_ptr<const StillSettings> settings);

    // --- use count (see the comment above the struct)
    void acquireUse();
    void releaseUse();
    void waitUntilUnused();

private:
    mutable std::mutex stillSettingsMutex;
    std::shared_ptr<const StillSettings> stillSettings_ = std::make_shared<const StillSettings>();

    std::mutex useMutex;
    std::condition_variable useCv;
    int useCount = 0;
};

// A counted reference to a session, returned by getSession. Move-only; empty
// when the id was not found.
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
