#pragma once
// CameraSession: one opened camera and everything it runs. The service opens
// the camera (CameraHandle) and keeps one session per device id; the session
// streams it (the streaming layer, the frame channel, the decompressor and
// its worker threads), saves its stills, watches its button and answers its
// control requests, and reports to the service through a narrow sink.
//
// Parts and their threads:
// - the camera and its streaming layer (camera, stream), replaced only by the
//   stream start's USB handle recovery;
// - the running stream: its options, the frame channel and the decompressor,
//   made by a start and released by a stop;
// - the frame path: the streaming layer's callback thread routes each frame
//   (onFrame) to the still queue and/or the raw frame queue, which the video
//   thread empties (videoProcessThreadFunc, VideoFrameWriter);
// - the still path: the still queue, which the still thread empties
//   (stillNotifyThreadFunc, StillWriter);
// - the button watcher (ButtonWatcher), while hard detect is on.
//
// Lifetime: the service owns every session. An operation that looks a
// session up holds a SessionRef, which counts as a user; every teardown first
// takes the session out of the service's table, so no new user can find it,
// waits until the last user is gone (waitUntilUnused) and then calls
// shutdown(), which stops the threads before it releases what they use. A
// thread must not wait for a session to be unused while it holds a SessionRef
// to that same session.
//
// Locks, in the order they may be taken (a lock only while holding locks
// listed before it), with those the service takes between them:
//   1. streamMutex: stream start, stop and the bulk stop;
//   2. the button watcher's hardDetectMutex (the recovery's Hold,
//      setHardDetect);
//   (the service's openMutex and sessionsMutex)
//   3. leaves: handleMutex, useMutex; the raw and still queues', and the
//      still settings' locks.
// The session's own threads take only leaves, so the stop (streamMutex), the
// watcher's switch and the recovery (hardDetectMutex) and the teardown may
// join them. Reports to the sink are made with no lock of the session held.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <libuvc/libuvc.h>

#include "app/process/device/uvc/camera_handle.h"
#include "button_watcher.h"
#include "framework/binder/ovbinder/src/frame_channel_writer.h"
#include "framework/thread/mutex.h"
#include "platform/client_identity.h"
#include "raw_frame_queue.h"
#include "still_queue.h"
#include "still_settings.h"
#include "still_writer.h"
#include "stream_options.h"
#include "turbo_jpeg_decompressor.h"
#include "video_frame_writer.h"

namespace spdlog {
class logger;
}

namespace device_helper {

class CameraSessionSink;
class UvcStream;

class CameraSession {
public:
    // Time limit of the control requests the session sends (a client's
    // control read or write, the File-validate write): a camera that stops
    // answering holds a request, and with it a close or a stream stop waiting
    // for it, no longer than this.
    static constexpr std::chrono::milliseconds controlRequestTimeout{5000};
    // Sent to the camera (unit 1, selector 13, SET_CUR) after every saved
    // still image or pair: tells it the image has been taken over.
    static constexpr std::array<uint8_t, 5> fileValidatePayload{0xA5, 0x5A, 0x46, 0x56, 0x01};

    // The session of `camera`, opened for (vid, pid, serial) exactly as the
    // open was asked and kept under `deviceId`; it reports to `sink`, which
    // outlives it.
    CameraSession(int32_t vid, int32_t pid, const std::string& serial, const std::string& deviceId, CameraHandle camera,
                  CameraSessionSink& sink, std::shared_ptr<spdlog::logger> logger);
    ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    // The suffix of a session's channel names: the device id with ':', '.',
    // '/' and control bytes replaced by '_', cut to its last 20 characters.
    // Any thread.
    static std::string channelSuffix(const std::string& deviceId);

    // --- the operations the service forwards; any thread, each one's
    // refusals and failure values as at IDeviceHelperService. Each takes the
    // lock it needs; the service holds a SessionRef meanwhile.
    // A start for `client` (its channel objects and still files belong to
    // it; none: the daemon's own). Takes streamMutex; the recovery it may run
    // takes hardDetectMutex and the service's openMutex.
    bool startStreaming(const std::optional<ClientIdentity>& client, int width, int height, int fps, int format,
                        bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly, std::string& shmName,
                        std::string& semNotEmptyName, std::string& semEmptyName);
    void stopStreaming();
    // The service's stopAllStreaming on this session: stops a running stream
    // and releases its channel and decompressor, as a stop does, with the
    // bulk stop's log lines. Takes streamMutex.
    void stopStreamingForAll();
    // Control requests hold handleMutex shared.
    bool setDeviceControl(uint8_t unit, uint8_t ctrl, const std::vector<uint8_t>& data);
    bool getDeviceControl(uint8_t unit, uint8_t ctrl, int len, int reqCode, std::vector<uint8_t>& out);
    std::string getSupportedResolutions();
    std::string getDeviceControls();
    bool setHardDetect(bool enable) { return button_.setHardDetect(enable); }
    void requestRawCapture() { rawCaptureRequested.store(true); }
    // Publishes the still settings and makes savePath (one level) with
    // `client`'s rights.
    void setStillImageInStream(const std::optional<ClientIdentity>& client, int streamWidth, int streamHeight,
                               const std::string& savePath, bool pairImage);

    // Stops everything the session runs and closes its camera in the closing
    // order (stream, button watcher, still thread, decompressor, channel,
    // camera), handing the camera's contexts to the sink for retirement. Runs
    // once no operation holds the session (waitUntilUnused); any thread but
    // the session's own.
    // Not checked by the lock analysis: it calls the stop steps, which
    // require streamMutex, without it (see above).
    void shutdown() OV_NO_THREAD_SAFETY_ANALYSIS;

    // --- use count (see Lifetime above). Any thread.
    void acquireUse();
    void releaseUse();
    void waitUntilUnused();

    // --- the frame path
    // The streaming layer's frame callback; `userData` is the session. The
    // streaming layer's callback thread only.
    static void frameCallbackStatic(uvc_frame_t* frame, void* userData);
    // Routes one compressed frame of a running stream: in pair mode a frame
    // the camera flags as a still to the still queue only; otherwise to the
    // video thread's queue (which keeps the 3 newest), and a raw capture's
    // frame to the still queue as well unless stills come in the stream.
    // The streaming layer's callback thread only.
    void onFrame(uvc_frame_t* frame);

    // --- what the session is, for the service and for tests. Any thread;
    // the stream's state as a consistent picture only while no start or stop
    // runs.
    int32_t vid() const { return vid_; }
    int32_t pid() const { return pid_; }
    const std::string& serial() const { return serial_; }
    const std::string& deviceId() const { return deviceId_; }
    CameraSessionSink* owner() const { return &sink_; }
    const CameraHandle& camera() const { return camera_; }
    const UvcStream* stream() const { return stream_.get(); }
    bool isStreaming() const { return isStreaming_.load(); }
    const StreamOptions& options() const { return options_; }
    const TurboJpegDecompressor& tjHandle() const { return tjHandle_; }
    const ButtonWatcher& buttonWatcher() const { return button_; }
    const RawFrameQueue& rawFrames() const { return rawFrames_; }
    int32_t logFrameCount() const { return stats_.logFrameCount; }

private:
    using SteadyTime = std::chrono::steady_clock::time_point;

    // The video thread's running count and statistics window, for its
    // throttled lines (the count is never reset while the session lives).
    struct FrameStats {
        int32_t logFrameCount = 0;
        SteadyTime lastFrameTime{};
        int32_t windowFrames = 0;
        int64_t windowIntervalMs = 0;
    };

    // --- stream start (camera_session.cpp), streamMutex held; each step
    // logs its own failure.
    bool startStreamingLocked(const std::optional<ClientIdentity>& client, int width, int height, int fps, int format,
                              bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly, std::string& shmName,
                              std::string& semNotEmptyName, std::string& semEmptyName) OV_REQUIRES(streamMutex);
    // An existing stream is shared when the options match, else the start is
    // refused.
    bool shareRunningStream(bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly, std::string& shmName,
                            std::string& semNotEmptyName, std::string& semEmptyName) OV_REQUIRES(streamMutex);
    // Negotiates (with the fallbacks) and starts the camera stream, with the
    // USB handle recovery when the start fails.
    bool startCameraStream(int fmt, int width, int height) OV_REQUIRES(streamMutex);
    uvc_error_t startLibraryStream(const uvc_stream_ctrl_t& ctrl) OV_REQUIRES(streamMutex);
    // Closes and reopens the camera as an open pipeline, negotiates once
    // more and starts the camera stream again.
    bool recoverUsbHandle(uvc_error_t startError, int fmt, int width, int height) OV_REQUIRES(streamMutex);
    // The recovery's steps after the old handle is gone.
    bool reopenAndRestart(int fmt, int width, int height) OV_REQUIRES(streamMutex);
    // Names and creates the channel objects for `client`, the slot sized for
    // the request and frameBytes: under the names channelSuffix gives, or,
    // when someone else holds one of those, under that suffix and 16 random
    // hexadecimal digits. On failure undoes the camera start.
    bool createFrameChannel(const std::optional<ClientIdentity>& client, int width, int height, bool decodeFrame)
        OV_REQUIRES(streamMutex);
    void createChannelObjects(const std::string& suffix, uint64_t capacity,
                              const std::optional<ov::binder::Owner>& owner, bool replaceLeftovers)
        OV_REQUIRES(streamMutex);
    // On failure undoes the camera start.
    bool createDecompressor() OV_REQUIRES(streamMutex);
    // Drops the channel objects and stops the camera stream of a start that
    // cannot complete.
    void abandonCameraStart() OV_REQUIRES(streamMutex);
    // Raises isStreaming and starts the still and video threads; when a
    // thread cannot start, undoes the whole start and returns false.
    bool startWorkerThreads() OV_REQUIRES(streamMutex);

    // --- stream stop; streamMutex held, or the teardown
    void stopStreamingLocked() OV_REQUIRES(streamMutex);
    // Clears isStreaming, tells the video thread to end and wakes it on the
    // frame queue and, through semEmpty, on the slot. True when semEmpty was
    // posted, false when there is none; throws what a failed post throws.
    bool requestVideoThreadStop() OV_REQUIRES(streamMutex);
    // Stops a running stream: the library stream, then the video thread.
    void stopVideoPipeline() OV_REQUIRES(streamMutex);
    // Stops the camera stream; returns once the streaming layer's callback
    // thread has ended.
    void stopLibraryStream() OV_REQUIRES(streamMutex);
    void stopStillThread() OV_REQUIRES(streamMutex);
    // Destroys the decompressor and the channel objects, in stop order.
    void releaseStreamResources(bool log) OV_REQUIRES(streamMutex);
    // Closes the camera: the streaming layer (which uses the handle), then
    // the camera; hands back its library contexts. handleMutex held
    // exclusively while other threads may use the handle (the recovery), or
    // the teardown.
    std::unique_ptr<UvcLibraryContext> closeCamera();

    // --- the worker threads (camera_session.cpp)
    // The video thread: takes each queued frame, counts it, logs the frame
    // rate every kLogEvery frames and hands it to frameWriter_; ends on its
    // stop request, or when the camera ends the stream (streamEnded).
    void videoProcessThreadFunc();
    void countFrame(const RawFrame& frame, int32_t n);
    // The camera has ended the running stream: removes the channel's names
    // and raises streamEnded. Video thread only.
    void endChannelOfEndedStream();
    // The still thread: saves each queued still (stillWriter_) and announces
    // it after the File-validate write; ends on its stop request (queued
    // stills wait for the next stream).
    void stillNotifyThreadFunc();
    // The File-validate control write after a saved still or pair; `kind`
    // is "single" or "pair". Still thread only.
    void sendFileValidate(const char* kind);

    // Set at construction, read-only afterwards.
    const int32_t vid_;
    const int32_t pid_;
    const std::string serial_;
    const std::string deviceId_;
    CameraSessionSink& sink_;
    const std::shared_ptr<spdlog::logger> logger_;

    // The camera: replaced by the USB handle recovery of a stream start
    // (streamMutex, hardDetectMutex and handleMutex held) and closed at
    // teardown. Read under streamMutex or handleMutex, and by the button
    // watcher, which the recovery pauses first.
    CameraHandle camera_;
    // The recovery holds this exclusively for the swap of the camera; every
    // use of the handle outside stream start, stop and teardown (controls,
    // resolutions, the File-validate write) holds it shared. A leaf.
    mutable ov::SharedMutex handleMutex;
    // The streaming layer on the camera's handle; exists from the first
    // stream start until the camera is closed (it must go before the handle).
    std::unique_ptr<UvcStream> stream_;  // streamMutex

    // Serialises stream start, stream stop and the bulk stop on this session
    // and guards the running stream's state below.
    ov::Mutex streamMutex OV_ACQUIRED_BEFORE(handleMutex, useMutex);
    std::atomic<bool> isStreaming_{false};  // changed under streamMutex; read by any thread
    // Raised by the video thread when the camera ended the stream by itself
    // (the streaming layer has no transfer left): the thread has removed the
    // channel's names, so the reader learns the stream is over, and has
    // ended. The stream still needs its stop (the next start runs it).
    // Lowered under streamMutex before the video thread starts.
    std::atomic<bool> streamEnded{false};
    // streamMutex; read by the video and still threads while they run.
    StreamOptions options_;
    // The frame channel (shm, semNotEmpty, semEmpty and their names):
    // streamMutex; its slot is the video thread's while that runs (a stop
    // wakes it through wakeWriter()).
    ov::binder::FrameChannelWriter channel;
    // streamMutex while no video thread runs; the video thread's own while
    // it runs (it replaces the decompressor after a bad frame).
    TurboJpegDecompressor tjHandle_;

    // The frame path. Raised by any thread; taken by the callback thread.
    std::atomic<bool> rawCaptureRequested{false};
    RawFrameQueue rawFrames_;
    StillQueue stills_;
    StillSettingsSlot stillSettings_;
    VideoFrameWriter frameWriter_;
    std::thread videoProcessThread OV_GUARDED_BY(streamMutex);
    FrameStats stats_;  // video thread
    StillWriter stillWriter_;  // still thread
    std::thread stillNotifyThread OV_GUARDED_BY(streamMutex);

    // The button watcher, polling camera_.
    ButtonWatcher button_;

    // Guards useCount; a leaf (the service takes it under sessionsMutex).
    ov::Mutex useMutex;
    ov::ConditionVariable useCv;
    int useCount OV_GUARDED_BY(useMutex) = 0;
};

// A counted reference to a session, as the service's lookup returns it: it
// keeps the session (and its library handles) alive until it is dropped.
// Move-only; empty when the id was not found. One owner at a time; it may
// move between threads.
class SessionRef {
public:
    SessionRef() = default;
    explicit SessionRef(CameraSession* session);  // takes a use of `session` (may be null)
    ~SessionRef();
    SessionRef(SessionRef&& other) noexcept;
    SessionRef& operator=(SessionRef&& other) noexcept;
    SessionRef(const SessionRef&) = delete;
    SessionRef& operator=(const SessionRef&) = delete;

    CameraSession* get() const { return session_; }
    CameraSession* operator->() const { return session_; }
    CameraSession& operator*() const { return *session_; }
    explicit operator bool() const { return session_ != nullptr; }

private:
    CameraSession* session_ = nullptr;
};

}  // namespace device_helper
