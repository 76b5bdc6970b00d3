#pragma once

// The device service's two abstract interfaces: what the inter-process front
// calls (IDeviceHelperService) and what the service reports back to its single
// client (IDeviceHelperCallback). The slot order of both is fixed.

#include <cstdint>
#include <string>
#include <vector>

namespace device_helper {

class IDeviceHelperCallback {
public:
    virtual ~IDeviceHelperCallback() = default;

    virtual void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                                 const std::string& manufacturer, const std::string& product, bool added) = 0;
    virtual void onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                                 const std::vector<uint8_t>& data, int64_t timestampMs) = 0;
    virtual void onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath) = 0;
    virtual void onHardButtonPressed(const std::string& deviceId) = 0;
};

class IDeviceHelperService {
public:
    virtual ~IDeviceHelperService() = default;

    virtual std::string enumerateDevices() = 0;
    virtual std::string openDevice(int vid, int pid, const std::string& serial) = 0;
    virtual std::string getSupportedResolutions(const std::string& deviceId) = 0;
    virtual void closeDevice(const std::string& deviceId) = 0;

    // The everyday form: always streams decoded BGR. Forwards to the long form
    // through the virtual call.
    virtual bool startStreaming(const std::string& deviceId, int width, int height, int fps, int format,
                                std::string& shmName, std::string& semNotEmptyName, std::string& semEmptyName)
    {
        return startStreaming(deviceId, width, height, fps, format, /*decodeFrame=*/true,
                              /*deliverNativeMjpeg=*/false, /*captureRawOnly=*/false, shmName, semNotEmptyName,
                              semEmptyName);
    }
    virtual bool startStreaming(const std::string& deviceId, int width, int height, int fps, int format,
                                bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly, std::string& shmName,
                                std::string& semNotEmptyName, std::string& semEmptyName) = 0;
    virtual void stopStreaming(const std::string& deviceId) = 0;

    virtual bool setDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl,
                                  const std::vector<uint8_t>& data) = 0;
    virtual bool getDeviceControl(const std::string& deviceId, uint8_t unit, uint8_t ctrl, int len, int reqCode,
                                  std::vector<uint8_t>& out) = 0;

    virtual bool startHotplugMonitor() = 0;
    virtual void stopHotplugMonitor() = 0;

    virtual bool setHardDetect(const std::string& deviceId, bool enable) = 0;
    virtual void requestRawCapture(const std::string& deviceId) = 0;
    virtual void setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                                       const std::string& savePath, bool pairImage) = 0;
};

}  // namespace device_helper
