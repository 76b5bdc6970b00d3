// UVC control requests for clients, and the hardware-button watcher.

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "device_helper_service_impl.h"
#include "platform/log_text.h"
#include "uvc_control_request.h"

namespace device_helper {

namespace {

// wLength of a control request is 16 bits, bRequest 8.
constexpr int kMaxControlLength = 0xFFFF;
constexpr int kMaxRequestCode = 0xFF;

// The button: GET_CUR of unit 1, selector 3, 8 bytes; pressed when the
// answer starts 0x7A 0x60.
constexpr uint8_t kButtonUnit = 1;
constexpr uint8_t kButtonSelector = 3;
constexpr int kButtonLength = 8;
constexpr uint8_t kButtonPressed0 = 0x7A;
constexpr uint8_t kButtonPressed1 = 0x60;
constexpr std::chrono::milliseconds kButtonPollInterval{33};

}  // namespace

bool DeviceHelperServiceImpl::setDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl,
                                               const std::vector<uint8_t>& data)
{
    SessionRef session = getSession(deviceId);
    if (!session) {
        return false;
    }
    std::shared_lock<std::shared_mutex> handleLock(session->handleMutex);
    if (session->camera.deviceHandle() == nullptr) {
        return false;
    }
    // A longer request would go out silently cut to its low 16 bits.
    if (data.size() > static_cast<size_t>(kMaxControlLength)) {
        return false;
    }
    std::vector<uint8_t> buffer(data);  // libusb takes a mutable buffer
    const int result =
        uvcSetControl(session->camera.deviceHandle(), unit, ctrl, buffer.empty() ? nullptr : buffer.data(),
                      static_cast<uint16_t>(buffer.size()), controlRequestTimeout);
    return result >= 0;
}

bool DeviceHelperServiceImpl::getDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl, int len,
                                               int reqCode, std::vector<uint8_t>& out)
{
    SessionRef session = getSession(deviceId);
    if (!session) {
        return false;
    }
    std::shared_lock<std::shared_mutex> handleLock(session->handleMutex);
    if (session->camera.deviceHandle() == nullptr) {
        return false;
    }
    // A length or request code the request's fields cannot carry would go out
    // cut to a different request: refused before anything is sent, with out
    // left as it was.
    if (len < 0 || len > kMaxControlLength || reqCode < 0 || reqCode > kMaxRequestCode) {
        return false;
    }
    out.assign(static_cast<size_t>(len), 0);
    const int result =
        uvcGetControl(session->camera.deviceHandle(), unit, ctrl, static_cast<uint8_t>(reqCode),
                      out.empty() ? nullptr : out.data(), static_cast<uint16_t>(len), controlRequestTimeout);
    if (result < 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(result));
    return true;
}

bool DeviceHelperServiceImpl::setHardDetect(const std::string& deviceId, bool enable)
{
    SessionRef session = getSession(deviceId);
    if (!session) {
        return false;
    }
    std::lock_guard<std::mutex> lock(session->hardDetectMutex);
    if (enable) {
        if (!session->hardDetectEnabled) {
            session->hardDetectStop.store(false);
            try {
                session->hardDetectThread = std::thread(&DeviceHelperServiceImpl::hardDetectThreadFunc, this,
                                                        session.get());
            } catch (const std::system_error& e) {
                logger->error("[setHardDetect] Could not start the button watcher of {}: {}",
                              ov::platform::logText(deviceId), e.what());
                return false;
            }
            session->hardDetectEnabled = true;
        }
    } else if (session->hardDetectEnabled) {
        session->hardDetectStop.exchange(true);
        session->hardDetectEnabled = false;
        if (session->hardDetectThread.joinable()) {
            session->hardDetectThread.join();
        }
    }
    return true;
}

void DeviceHelperServiceImpl::hardDetectThreadFunc(Session* session)
{
    uint8_t answer[kButtonLength] = {};
    while (!session->hardDetectStop.load()) {
        std::this_thread::sleep_for(kButtonPollInterval);
        if (session->hardDetectStop.load()) {
            break;
        }
        uvc_device_handle_t* handle = session->camera.deviceHandle();
        if (handle == nullptr) {
            continue;
        }
        const int result =
            uvcGetControl(handle, kButtonUnit, kButtonSelector, UVC_GET_CUR, answer, kButtonLength, buttonPollTimeout);
        if (result < 0) {
            continue;  // a failed poll keeps the latch as it is
        }
        if (answer[0] == kButtonPressed0 && answer[1] == kButtonPressed1) {
            if (!session->hardButtonLatched) {
                session->hardButtonLatched = true;
                invokeCallback([session](IDeviceHelperCallback& cb) { cb.onHardButtonPressed(session->deviceId); });
            }
        } else {
            session->hardButtonLatched = false;
        }
    }
}

}  // namespace device_helper
