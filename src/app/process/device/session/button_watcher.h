#pragma once
// ButtonWatcher: the camera's hardware button, polled while button watching
// (hard detect) is switched on. Every kButtonPollInterval it reads the button
// (GET_CUR of unit 1, selector 3, 8 bytes; pressed when the answer starts
// 0x7A 0x60) and reports a press once, when the button goes down; a poll that
// fails keeps the latch as it is.
//
// The watcher polls the session's camera handle without a lock of its own:
// whoever replaces the handle (the stream start's USB handle recovery)
// pauses the watcher first (Hold), and the session's teardown stops it
// before the handle is closed.
//
// Thread rules: setHardDetect() and Hold from any thread, serialised by
// hardDetectMutex (second in the service's lock order after a session's
// streamMutex, before openMutex); the watcher thread takes no lock of the
// session. stop() by the teardown only.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/thread/mutex.h"

namespace spdlog {
class logger;
}

namespace device_helper {

class CameraHandle;
class CameraSessionSink;

class ButtonWatcher {
public:
    static constexpr std::chrono::milliseconds kButtonPollInterval{33};
    // Time limit of one poll: a camera that stops answering holds the
    // watcher's pause no longer than this.
    static constexpr std::chrono::milliseconds buttonPollTimeout{1000};

    // Reports presses of `deviceId`'s button, read through `camera`; all
    // three outlive the watcher.
    ButtonWatcher(const std::string& deviceId, const CameraHandle& camera, CameraSessionSink& sink,
                  std::shared_ptr<spdlog::logger> logger);
    // Stops the watcher.
    ~ButtonWatcher();
    ButtonWatcher(const ButtonWatcher&) = delete;
    ButtonWatcher& operator=(const ButtonWatcher&) = delete;

    // Starts or stops watching; true also when nothing changes. False when
    // the thread cannot start (logged).
    bool setHardDetect(bool enable);
    // Stops the watcher thread for good (the session's teardown, which runs
    // once no operation can switch the watcher: not under hardDetectMutex).
    void stop() OV_NO_THREAD_SAFETY_ANALYSIS;
    // Whether a watcher thread exists. For tests.
    bool hasThread() const
    {
        ov::MutexLocker lock(hardDetectMutex);
        return hardDetectThread.joinable();
    }

    // Holds the switch for the USB handle recovery: while a Hold lives,
    // setHardDetect waits. pause() stops a watching thread (waiting for a
    // poll in flight); the Hold's end starts it again, on whatever handle the
    // camera has then. A watcher that cannot start again stays off (logged).
    class Hold {
    public:
        explicit Hold(ButtonWatcher& watcher);
        ~Hold() OV_NO_THREAD_SAFETY_ANALYSIS;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // The Hold holds hardDetectMutex for its whole life (lock_), which
        // the analysis cannot follow into its functions.
        void pause() OV_NO_THREAD_SAFETY_ANALYSIS;

    private:
        ButtonWatcher& watcher_;
        ov::MutexLocker lock_;
        bool paused_ = false;
    };

private:
    // The watcher thread's body; runs until hardDetectStop.
    void hardDetectThreadFunc();

    const std::string& deviceId_;
    const CameraHandle& camera_;
    CameraSessionSink& sink_;
    const std::shared_ptr<spdlog::logger> logger_;

    // Serialises setHardDetect calls, which clients may make at the same
    // time, and the recovery's Hold; guards the two fields below.
    mutable ov::Mutex hardDetectMutex;
    bool hardDetectEnabled OV_GUARDED_BY(hardDetectMutex) = false;
    std::thread hardDetectThread OV_GUARDED_BY(hardDetectMutex);  // or stop()
    // Raised by a switch-off, a pause or stop(); read by the watcher thread.
    std::atomic<bool> hardDetectStop{false};
    bool hardButtonLatched = false;  // the watcher thread's
};

}  // namespace device_helper
