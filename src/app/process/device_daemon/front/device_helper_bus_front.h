#pragma once
// The front as the bus glue sees it: the listener's entry points
// (IDeviceHelperBusListener) and a connection's calls
// (IDeviceHelperBusService). The glue holds the front only through these, so
// that its tests can give it an ordinary implementation of their own.
// Thread rules and failure values are those of the implementations,
// DeviceHelperBusListener and DeviceHelperBusService.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_peer.h"

namespace device_daemon {

class ClientProxy;

// One connection's calls, in the protocol's order, then ours.
class IDeviceHelperBusService {
public:
    struct StreamReply {
        bool ok = false;
        std::string shmName;
        std::string semNotEmptyName;
        std::string semEmptyName;
    };
    struct ControlReply {
        bool ok = false;
        std::vector<uint8_t> data;
    };
    using OpenReply = std::function<void(const std::string& deviceId)>;

    virtual ~IDeviceHelperBusService() = default;

    virtual std::string getVersion() = 0;
    virtual std::string enumerateDevices() = 0;
    virtual std::string acquireDeviceLease(const std::string& deviceKey, const std::string& transport) = 0;
    virtual bool confirmDeviceLease(const std::string& token) = 0;
    virtual bool releaseDeviceLease(const std::string& token) = 0;
    virtual std::string queryDeviceLease() = 0;
    // Returns at once; `reply` is called exactly once with the device id (""
    // on failure).
    virtual void openDevice(int vid, int pid, const std::string& serial, OpenReply reply) = 0;
    virtual std::string getSupportedResolutions(const std::string& deviceId) = 0;
    virtual void closeDevice(const std::string& deviceId) = 0;
    virtual StreamReply startStreaming(const std::string& deviceId, int width, int height, int fps, int format) = 0;
    virtual StreamReply startStreamingWithOptions(const std::string& deviceId, int width, int height, int fps,
                                                  int format, bool decodeFrame, bool deliverNativeMjpeg,
                                                  bool captureRawOnly) = 0;
    virtual void stopStreaming(const std::string& deviceId) = 0;
    virtual void resetAllSessions() = 0;
    virtual bool setDeviceControl(const std::string& deviceId, int unit, int ctrl,
                                  const std::vector<uint8_t>& data) = 0;
    virtual ControlReply getDeviceControl(const std::string& deviceId, int unit, int ctrl, int len, int reqCode) = 0;
    virtual bool startHotplugMonitor() = 0;
    virtual void stopHotplugMonitor() = 0;
    virtual bool setHardDetect(const std::string& deviceId, bool enable) = 0;
    virtual void requestRawCapture(const std::string& deviceId) = 0;
    virtual void setStillImageInStream(const std::string& deviceId, int streamW, int streamH,
                                       const std::string& savePath, bool pairImage) = 0;
    virtual std::string getDeviceControls(const std::string& deviceId) = 0;

    // The connection is gone: releases what it held (its devices, its lease,
    // its callback registration).
    virtual void cleanupOwnedSessions() = 0;
    // The connection this service serves.
    virtual const BusPeer& peer() const = 0;
};

// The daemon's door: the admission of a connection on its first call, and
// the notice that a connection is gone.
class IDeviceHelperBusListener {
public:
    struct Admission {
        std::shared_ptr<IDeviceHelperBusService> service;  // null when rejected
        std::string reason;  // the rejection's reason text
    };

    virtual ~IDeviceHelperBusListener() = default;

    // The admission decision for `peer` and, when admitted, its service
    // object with `clientCallback` as its route back.
    virtual Admission shouldAcceptNewConnection(const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback) = 0;
    // The connection of `service` is gone.
    virtual void connectionInvalidated(IDeviceHelperBusService& service) = 0;
};

}  // namespace device_daemon
