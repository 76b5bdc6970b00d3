/*
 * Keeps one map from device id to the opening user and connection, which add and remove change and
 * the other three methods read, each under the same lock for its whole run.
 */
#include "device_users.h"

#include <algorithm>

namespace device_daemon {

void DeviceUsers::add(const std::string& deviceId, uid_t uid, const std::string& ownerId)
{
    ov::MutexLocker lock(mutex_);
    users_[deviceId] = User{uid, ownerId};
}

void DeviceUsers::remove(const std::string& deviceId, const std::string& ownerId)
{
    ov::MutexLocker lock(mutex_);
    const auto found = users_.find(deviceId);
    // Once B's add has replaced A's record, a late remove by A finds B's owner id and leaves the
    // entry.
    if (found != users_.end() && found->second.ownerId == ownerId)
        users_.erase(found);
}

bool DeviceUsers::mayUse(const std::string& deviceId, uid_t uid) const
{
    ov::MutexLocker lock(mutex_);
    const auto found = users_.find(deviceId);
    // No record means yes here, but no in openedBy.
    return found == users_.end() || found->second.uid == uid;
}

bool DeviceUsers::openedBy(const std::string& deviceId, uid_t uid) const
{
    ov::MutexLocker lock(mutex_);
    const auto found = users_.find(deviceId);
    return found != users_.end() && found->second.uid == uid;
}

bool DeviceUsers::hasDeviceOf(uid_t uid) const
{
    ov::MutexLocker lock(mutex_);
    return std::any_of(users_.begin(), users_.end(), [uid](const auto& entry) { return entry.second.uid == uid; });
}

}  // namespace device_daemon
