#pragma once

// DeviceHelperServiceImpl: the one object in the daemon that owns USB cameras.
// A facade over its parts: the session table (one CameraSession per opened
// camera, keyed by device id), the open pipeline, the client's callback, the
// hot-plug watcher and the retired library contexts. Each part owns its
// state, its lock and its threads; the service reaches them through their
// functions, and they report back through narrow sinks (HotplugSink,
// CameraSessionSink).
//
// Threads
// - The operations (IDeviceHelperService, the ...For forms, the callback
//   slot, closeAllDevices, stopAllStreaming) may be called from any thread,
//   several at a time.
// - The main loop thread runs the hot-plug watcher's handlers; its debounce
//   worker confirms removals. A session runs its own threads (camera_session.h).
//
// Lock order: a lock is only taken while holding locks listed before it.
//   1. the hot-plug watcher's hotplugControlMutex
//   2. a session's streamMutex, then its button watcher's hardDetectMutex
//   3. openMutex, then sessionsMutex
//   4. leaves: callbackMutex; the retired contexts' retiredMutex; the
//      watcher's pendingMutex and attachedDeviceIdsMutex; a session's
//      handleMutex, useMutex and its queues' and still settings' locks.
// What each lock guards, what a function must hold and the order within one
// object are annotated (framework/thread/mutex.h) and checked by clang; the
// order across objects is the list above.
// Joining a thread counts as waiting for every lock it takes: a session's
// threads and the watcher's take only leaves (and report with no other lock
// held), so the holders of 1 and 2 may join them. Nothing waits for a
// streamMutex while holding sessionsMutex: stopAllStreaming walks counted
// references after releasing it.
// callbackMutex is held for the whole of every callback invocation, so a
// callback must not call back into the service: setCallback and
// clearCallbackIf wait for it, and stream stop, setHardDetect and teardown
// join the very threads that report.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/process/device/hotplug/hotplug_debounce_clock.h"
#include "app/process/device/hotplug/hotplug_watcher.h"
#include "app/process/device/session/camera_session.h"
#include "app/process/device/session/camera_session_sink.h"
#include "device_helper_service_for_clients.h"
#include "framework/thread/mutex.h"
#include "platform/client_identity.h"
#include "retired_contexts.h"

namespace spdlog {
class logger;
}
namespace ov::platform {
class EventLoop;
}

namespace device_helper {

struct UsbDeviceProperties;
class UvcLibraryContext;

// The sinks are implemented privately: only the parts the service owns
// report through them.
class DeviceHelperServiceImpl : public IDeviceHelperServiceForClients, private HotplugSink, public CameraSessionSink {
public:
    // `loop` is the daemon's main event loop, to which the hot-plug monitor
    // attaches its udev monitor (null: the monitor cannot start). It must
    // outlive the service. `clock` times the removal debounce and the
    // retired-context hold-off (null: the steady clock).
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

    // --- IDeviceHelperServiceForClients: the client's forms, the callback
    // slot (see callbackMutex) and the control listing, as said there.
    std::string getDeviceControls(const std::string& deviceId) override;
    bool startStreamingFor(const std::optional<ClientIdentity>& client, const std::string& deviceId, int width,
                           int height, int fps, int format, bool decodeFrame, bool deliverNativeMjpeg,
                           bool captureRawOnly, std::string& shmName, std::string& semNotEmptyName,
                           std::string& semEmptyName) override;
    void setStillImageInStreamFor(const std::optional<ClientIdentity>& client, const std::string& deviceId,
                                  int streamWidth, int streamHeight, const std::string& savePath,
                                  bool pairImage) override;
    void setCallback(IDeviceHelperCallback* cb) override;
    void clearCallbackIf(IDeviceHelperCallback* cb) override;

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
    void retireUvcContext(std::unique_ptr<UvcLibraryContext> context) override;
    // An open pipeline's step (openMutex held).
    void releaseRetiredUvcContextsBeforeOpen() override;
    // The hot-plug handlers call it on the loop thread.
    void noteUvcHotplugEvent(bool arrived);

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
                         std::unique_ptr<CameraSession>& displaced);
    // Creates library contexts and finds the camera, up to 5 times 250 ms
    // apart. The found camera, or an empty one (a failed probe's contexts
    // are released at once).
    CameraHandle findCamera(int vid, int pid, const std::string& serial);
    // Opens the found camera's handle: false with the camera released.
    bool openFoundCamera(CameraHandle& camera);
    // Closes a session that is out of `sessions`: waits until it is unused,
    // then shuts it down. Any thread but the session's own.
    void closeSession(CameraSession& session);

    // --- CameraSessionSink: what a session reports.
    // The session's threads, with no lock of the session held.
    void onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                         const std::vector<uint8_t>& data, int64_t timestampMs) override;
    void onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath) override;
    void onHardButtonPressed(const std::string& deviceId) override;
    // Takes openMutex (waiting for it) around `pipeline`: the stream start's
    // recovery, with its streamMutex and hardDetectMutex held.
    void runAsOpenPipeline(const std::function<void()>& pipeline) override;

    // --- HotplugSink: what the hot-plug watcher reports.
    // Holds the retired contexts' releases off. Loop thread.
    void usbEventNoticed(bool arrived) override;
    // Reports the arrival to the client. Loop thread.
    void cameraArrived(const UsbDeviceProperties& device) override;
    // Closes the camera's session, then reports the removal. Debounce worker.
    void cameraRemoved(const std::string& deviceId, const PendingHotplugRemoval& removal) override;

    std::map<std::string, std::unique_ptr<CameraSession>> sessions OV_GUARDED_BY(sessionsMutex);
    // Guards `sessions`, the table (not the sessions in it). Held briefly (a
    // lookup, an insertion, an erasure, a copy of the keys), save by the
    // destructor for its whole walk.
    ov::Mutex sessionsMutex;
    // Admits one open pipeline at a time: an open (which refuses to wait for
    // it) or a stream start's USB handle recovery (which waits).
    ov::Mutex openMutex OV_ACQUIRED_BEFORE(sessionsMutex);
    // Times the removal debounce and the retired contexts' hold-off.
    const std::unique_ptr<HotplugDebounceClock> debounceClock;  // any thread
    // The library contexts of closed cameras, with their release hold-off
    // and their own lock (retiredMutex, a leaf).
    RetiredContexts retired;
    IDeviceHelperCallback* callback OV_GUARDED_BY(callbackMutex) = nullptr;
    // Guards `callback` and is held for the whole of every callback
    // invocation. A leaf (see the lock order for who may hold what).
    ov::Mutex callbackMutex;
    std::shared_ptr<spdlog::logger> logger;  // any thread; set at construction
    // The USB hot-plug monitor and its removal debounce, reporting to this
    // service; its hotplugControlMutex is first in the lock order. Declared
    // last: it goes first, before what it reports to.
    HotplugWatcher watcher;
};

template <typename Fn>
void DeviceHelperServiceImpl::invokeCallback(Fn&& fn)
{
    ov::MutexLocker lock(callbackMutex);
    if (callback != nullptr) {
        fn(*callback);
    }
}

}  // namespace device_helper
