#pragma once
// BusCallbackAdapter: the device service's callback for one client
// connection. It turns each event into the matching client message on the
// connection's proxy: frames from the connection's serial frame queue, in the
// order they were reported; hot-plug notices, saved stills and button presses
// at once, on the reporting thread. Strings leave as valid UTF-8 ("" when a
// camera or path gave other bytes).
//
// Its only link to the client is a weak reference to the connection's bridge:
// once the bridge is gone or holds no proxy, every event is dropped without a
// trace. The connection's service object owns the adapter and unregisters it
// from the device service before deleting it.
//
// Thread rules: the operations are called by the device service's reporting
// threads, one at a time (under the service's callbackMutex). A reporting
// thread only copies a frame and queues it; it never waits for the client.

#include <memory>

#include "device_helper_service.h"

namespace device_daemon {

class DeviceHelperCallbackBridge;

class BusCallbackAdapter final : public device_helper::IDeviceHelperCallback {
public:
    explicit BusCallbackAdapter(std::weak_ptr<DeviceHelperCallbackBridge> bridge);
    ~BusCallbackAdapter() override;

    void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                         const std::string& manufacturer, const std::string& product, bool added) override;
    void onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                         const std::vector<uint8_t>& data, int64_t timestampMs) override;
    void onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath) override;
    void onHardButtonPressed(const std::string& deviceId) override;

private:
    std::weak_ptr<DeviceHelperCallbackBridge> _bridge;
};

}  // namespace device_daemon
