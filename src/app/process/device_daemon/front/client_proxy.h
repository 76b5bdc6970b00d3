#pragma once
// ClientProxy: the only route from the daemon back to one client, its four
// one-way messages. The front calls it; the bus glue implements it with
// unicast signals. Strings arrive already converted (valid UTF-8, possibly
// empty).
//
// Thread rules: any thread may call any operation, concurrently. An
// implementation never waits for the client: it hands the message to the
// main loop and returns. A message to a client that has gone is dropped.

#include <cstdint>
#include <string>
#include <vector>

namespace device_daemon {

class ClientProxy {
public:
    virtual ~ClientProxy() = default;

    virtual void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                                 const std::string& manufacturer, const std::string& product, bool added) = 0;
    // May be dropped by the implementation's flow control (a client that does
    // not acknowledge its frame notices); the other three never are.
    virtual void onFrameReceived(const std::string& deviceId, const std::vector<uint8_t>& data, int width, int height,
                                 const std::string& format, int64_t timestampMs) = 0;
    virtual void onStillImageSaved(const std::string& deviceId, int pairIndex, const std::string& filePath) = 0;
    virtual void onHardButtonPressed(const std::string& deviceId) = 0;
};

}  // namespace device_daemon
