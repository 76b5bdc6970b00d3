// The hardware-button watcher.

#include "button_watcher.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/process/device/uvc/camera_handle.h"
#include "app/process/device/uvc/uvc_control_request.h"
#include "camera_session_sink.h"
#include "platform/log_text.h"

namespace device_helper {

namespace {

// The button: GET_CUR of unit 1, selector 3, 8 bytes; pressed when the
// answer starts 0x7A 0x60.
constexpr uint8_t kButtonUnit = 1;
constexpr uint8_t kButtonSelector = 3;
constexpr int kButtonLength = 8;
constexpr uint8_t kButtonPressed0 = 0x7A;
constexpr uint8_t kButtonPressed1 = 0x60;

}  // namespace

ButtonWatcher::ButtonWatcher(const std::string& deviceId, const CameraHandle& camera, CameraSessionSink& sink,
                             std::shared_ptr<spdlog::logger> logger)
    : deviceId_(deviceId), camera_(camera), sink_(sink), logger_(std::move(logger))
{
}

ButtonWatcher::~ButtonWatcher()
{
    stop();
}

bool ButtonWatcher::setHardDetect(bool enable)
{
    ov::MutexLocker lock(hardDetectMutex);
    if (enable) {
        if (!hardDetectEnabled) {
            hardDetectStop.store(false);
            try {
                hardDetectThread = std::thread(&ButtonWatcher::hardDetectThreadFunc, this);
            } catch (const std::system_error& e) {
                logger_->error("[setHardDetect] Could not start the button watcher of {}: {}",
                               ov::platform::logText(deviceId_), e.what());
                return false;
            }
            hardDetectEnabled = true;
        }
    } else if (hardDetectEnabled) {
        hardDetectStop.exchange(true);
        hardDetectEnabled = false;
        if (hardDetectThread.joinable()) {
            hardDetectThread.join();
        }
    }
    return true;
}

void ButtonWatcher::stop()
{
    hardDetectStop.exchange(true);
    if (hardDetectThread.joinable()) {
        hardDetectThread.join();
    }
}

ButtonWatcher::Hold::Hold(ButtonWatcher& watcher) : watcher_(watcher), lock_(watcher.hardDetectMutex) { }

void ButtonWatcher::Hold::pause()
{
    paused_ = watcher_.hardDetectEnabled && watcher_.hardDetectThread.joinable();
    if (paused_) {
        watcher_.hardDetectStop.exchange(true);
        watcher_.hardDetectThread.join();
    }
}

ButtonWatcher::Hold::~Hold()
{
    if (!paused_) {
        return;
    }
    watcher_.hardDetectStop.store(false);
    try {
        watcher_.hardDetectThread = std::thread(&ButtonWatcher::hardDetectThreadFunc, &watcher_);
    } catch (const std::system_error& e) {
        watcher_.hardDetectEnabled = false;
        watcher_.logger_->error("[startStreaming] Could not resume the button watcher of {}: {}", watcher_.deviceId_,
                                e.what());
    }
}

void ButtonWatcher::hardDetectThreadFunc()
{
    uint8_t answer[kButtonLength] = {};
    while (!hardDetectStop.load()) {
        std::this_thread::sleep_for(kButtonPollInterval);
        if (hardDetectStop.load()) {
            break;
        }
        uvc_device_handle_t* handle = camera_.deviceHandle();
        if (handle == nullptr) {
            continue;
        }
        const int result =
            uvcGetControl(handle, kButtonUnit, kButtonSelector, UVC_GET_CUR, answer, kButtonLength, buttonPollTimeout);
        if (result < 0) {
            continue;  // a failed poll keeps the latch as it is
        }
        if (answer[0] == kButtonPressed0 && answer[1] == kButtonPressed1) {
            if (!hardButtonLatched) {
                hardButtonLatched = true;
                sink_.onHardButtonPressed(deviceId_);
            }
        } else {
            hardButtonLatched = false;
        }
    }
}

}  // namespace device_helper
