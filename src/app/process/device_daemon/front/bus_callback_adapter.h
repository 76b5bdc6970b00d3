#pragma once
// BusCallbackAdapter: the device service's callback for one client
// connection. It turns each event into the matching client message on the
// connection's proxy: frames from the connection's serial frame queue, in the
// order they were reported; hot-plug notices, saved stills and button presses
// at once, on the reporting thread. Strings leave as valid UTF-8 ("" when a
// camera or path gave other bytes).
//
// What a device reports (frames, stills, button presses) leaves only for a
// device the connection's user opened (`audience`), checked again when a
// queued frame leaves: whichever path made this connection the receiver, it
// never carries another user's camera. Hot-plug notices are about no device
// anyone opened and go out as they come.
//
// Its only link to the client is a weak reference to the connection's bridge:
// once the bridge is gone or holds no proxy, every event is dropped without a
// trace. The connection's service object owns the adapter and unregisters it
// from the device service before deleting it.
//
// Nothing escapes an operation: a message that cannot be queued or sent (no
// thread for the frame queue, no memory for its copy, a proxy that throws) is
// dropped with a line in the system log, one for the first and then one in
// every kDropLogEvery, and the reporting thread goes on with its stream.
//
// Thread rules: the operations are called by the device service's reporting
// threads, one at a time (under the service's callbackMutex). A reporting
// thread only copies a frame and queues it; it never waits for the client.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/process/device/device_helper_service.h"

namespace device_daemon {

class DeviceHelperCallbackBridge;

class BusCallbackAdapter final : public device_helper::IDeviceHelperCallback {
public:
    // Whether the connection may receive what `deviceId` reports. Called on
    // the reporting threads and the frame queue, under the service's
    // callbackMutex or not: it may take only leaf locks.
    using Audience = std::function<bool(const std::string& deviceId)>;

    static constexpr std::uint64_t kDropLogEvery = 100;

    BusCallbackAdapter(std::weak_ptr<DeviceHelperCallbackBridge> bridge, Audience audience);
    ~BusCallbackAdapter() override;

    void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                         const std::string& manufacturer, const std::string& product, bool added) override;
    void onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                         const std::vector<uint8_t>& data, int64_t timestampMs) override;
    void onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath) override;
    void onHardButtonPressed(const std::string& deviceId) override;

private:
    std::weak_ptr<DeviceHelperCallbackBridge> _bridge;
    // Shared with queued frames, which check it again as they leave.
    std::shared_ptr<const Audience> _audience;
    std::shared_ptr<std::atomic<std::uint64_t>> _drops;  // shared with queued frames
};

}  // namespace device_daemon
