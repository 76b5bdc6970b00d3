#pragma once
// IDeviceHelperServiceForClients: what the bus front calls on the device
// service. The service interface, plus the calls made on behalf of a client
// process, the callback slot and the control listing. The front holds the
// service through this seam, so that its policy can be driven by a service
// that records what it is asked.

#include <optional>
#include <string>

#include "device_helper_service.h"
#include "platform/client_identity.h"

namespace device_helper {

class IDeviceHelperServiceForClients : public IDeviceHelperService {
public:
    // The virtual operations of IDeviceHelperService act with the daemon's
    // own rights (no client). These take the identity of the requesting
    // client: the channel objects of a stream belong to the client that
    // starts it, and still files and their directory are made with the
    // rights of the client that named the directory (ScopedClientRights).
    // Any thread; results as for startStreaming and setStillImageInStream.
    virtual bool startStreamingFor(const std::optional<ClientIdentity>& client, const std::string& deviceId, int width,
                                   int height, int fps, int format, bool decodeFrame, bool deliverNativeMjpeg,
                                   bool captureRawOnly, std::string& shmName, std::string& semNotEmptyName,
                                   std::string& semEmptyName) = 0;
    virtual void setStillImageInStreamFor(const std::optional<ClientIdentity>& client, const std::string& deviceId,
                                          int streamWidth, int streamHeight, const std::string& savePath,
                                          bool pairImage) = 0;

    // The callback slot (any thread but a callback's own). Stores the single
    // client callback (may be null), replacing any previous one; returns
    // after any callback in progress has finished.
    virtual void setCallback(IDeviceHelperCallback* cb) = 0;
    // Clears the callback only if it is `cb`. Returns after any callback in
    // progress has finished, so the caller may then destroy `cb`.
    virtual void clearCallbackIf(IDeviceHelperCallback* cb) = 0;

    // The standard controls the camera's descriptors announce, with the
    // limits and values the camera reports, as a JSON array
    // (device_control_list.h); "[]" for an unknown id or a session without a
    // camera handle. Any thread.
    virtual std::string getDeviceControls(const std::string& deviceId) = 0;
};

}  // namespace device_helper
