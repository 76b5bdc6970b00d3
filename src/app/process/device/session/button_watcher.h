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
    // Stops the watcher thread for good (the session's teardown).
    void stop();
    // Whether a watcher thread exists. For tests.
    bool hasThread() const { return hardDetectThread.joinable(); }

    // Holds the switch for the USB handle recovery: while a Hold lives,
    // setHardDetect waits. pause() stops a watching thread (waiting for a
    // poll in flight); the Hold's end starts it again, on whatever handle the
    // camera has then. A watcher that cannot start again stays off (logged).
    class Hold {
    public:
        explicit Hold(ButtonWatcher& watcher);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        void pause();

    private:
        ButtonWatcher& watcher_;
        std::lock_guard<std::mutex> lock_;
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
    std::mutex hardDetectMutex;
    bool hardDetectEnabled = false;  // hardDetectMutex
    std::thread hardDetectThread;  // hardDetectMutex, or stop()
    // Raised by a switch-off, a pause or stop(); read by the watcher thread.
    std::atomic<bool> hardDetectStop{false};
    bool hardButtonLatched = false;  // the watcher thread's
};

}  // namespace device_helper
