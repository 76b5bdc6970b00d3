#pragma once
// The still settings of a camera session (setStillImageInStream) as one
// immutable value, and the slot that holds the current one: a client
// publishes a new value, the frame and still threads read whichever is
// current, so none of them ever sees a half-written save path.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/thread/mutex.h"
#include "platform/client_identity.h"

namespace device_helper {

struct StillSettings {
    bool stillInStream = false;
    int32_t stillStreamWidth = 0;
    int32_t stillStreamHeight = 0;
    std::string stillSavePath;
    bool pairImage = false;
    // The client that named the save directory; still files are made with
    // its rights (none: the stream starter's, else the daemon's).
    std::optional<ClientIdentity> client;
};

// Any thread. stillSettingsMutex is a leaf, held only to copy the pointer.
class StillSettingsSlot {
public:
    std::shared_ptr<const StillSettings> current() const
    {
        ov::MutexLocker lock(stillSettingsMutex);
        return stillSettings_;
    }
    void publish(std::shared_ptr<const StillSettings> settings)
    {
        ov::MutexLocker lock(stillSettingsMutex);
        stillSettings_ = std::move(settings);
    }

private:
    mutable ov::Mutex stillSettingsMutex;
    std::shared_ptr<const StillSettings> stillSettings_ OV_GUARDED_BY(stillSettingsMutex) =
        std::make_shared<const StillSettings>();
};

}  // namespace device_helper
