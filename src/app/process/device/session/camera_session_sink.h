#pragma once
// CameraSessionSink: what a camera session needs of the service that owns it.
// The session reports to the client through it (its threads' messages), hands
// it the library contexts of a camera it closes, and runs the stream start's
// USB handle recovery as one of the service's open pipelines.
//
// Thread rules: the reports come from the session's threads (the video
// thread, the still thread, the button watcher), each holding no lock of the
// session, and are passed on one at a time with the service's callbackMutex
// held: a report must not call back into the service. The rest come from the
// thread that starts a stream or closes the session.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace device_helper {

class UvcLibraryContext;

class CameraSessionSink {
public:
    virtual ~CameraSessionSink() = default;

    // --- reports to the client (IDeviceHelperCallback's)
    virtual void onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                                 const std::vector<uint8_t>& data, int64_t timestampMs) = 0;
    virtual void onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath) = 0;
    virtual void onHardButtonPressed(const std::string& deviceId) = 0;

    // Takes the library contexts of a closed camera for a later release
    // (null is ignored).
    virtual void retireUvcContext(std::unique_ptr<UvcLibraryContext> context) = 0;
    // Runs `pipeline` as an open pipeline: once no other pipeline runs (an
    // open, or another recovery), and none starts until it has returned.
    virtual void runAsOpenPipeline(const std::function<void()>& pipeline) = 0;
    // An open pipeline's step: waits out the retired contexts' hold-off, then
    // releases them.
    virtual void releaseRetiredUvcContextsBeforeOpen() = 0;
};

}  // namespace device_helper
