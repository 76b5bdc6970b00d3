#include "framework/thread/mutex.h"
#pragma once
// DeviceUsers: which user opened each device a client connection holds open,
// shared by every connection's service object. Connections of the user who
// opened a device may act on it and receive what the device reports (frames,
// stills, button presses); connections of other users may not, so one user
// cannot watch, steer or stop another user's camera by naming its
// (predictable) device id. Device ids are compared as given: callers put them
// in their canonical form first (device_helper::canonicalDeviceId).
//
// Thread rules: every operation may be called from any thread at once.
// `mutex_` is a leaf: nothing else is locked while it is held, so the
// services may call in while holding their own mutex or the lease's.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

namespace device_daemon {

class DeviceUsers {
public:
    DeviceUsers() = default;
    DeviceUsers(const DeviceUsers&) = delete;
    DeviceUsers& operator=(const DeviceUsers&) = delete;

    // Records that the connection `ownerId`, of user `uid`, opens (or opened)
    // `deviceId`, replacing any earlier record.
    void add(const std::string& deviceId, uid_t uid, const std::string& ownerId);
    // Forgets `deviceId` (closed, or its open failed) if the record is still
    // `ownerId`'s: a connection whose open lost the race for the lease never
    // erases the record of the connection that won it.
    void remove(const std::string& deviceId, const std::string& ownerId);
    // False only when `deviceId` was opened by a connection of another user.
    // A device no connection opened is left to the device service to refuse.
    bool mayUse(const std::string& deviceId, uid_t uid) const;
    // True only when a connection of user `uid` opened `deviceId`: the
    // condition for receiving what the device reports.
    bool openedBy(const std::string& deviceId, uid_t uid) const;
    // True when a connection of user `uid` has some device open.
    bool hasDeviceOf(uid_t uid) const;

private:
    mutable ov::Mutex mutex_;  // guards users_; a leaf lock
    struct User {
        uid_t uid = 0;
        std::string ownerId;  // the opening connection's owner id
    };
    std::map<std::string, User> users_ OV_GUARDED_BY(mutex_);  // device id -> the connection that opened it
};

}  // namespace device_daemon
