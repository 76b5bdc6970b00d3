/*
 * Keeps the device service's single callback and the record of who holds it in step: the mutex
 * spans the ownership test, the service call and the update of the record.
 */
#include "callback_receiver.h"

#include "app/process/device/device_helper_service_for_clients.h"
#include "device_users.h"

namespace device_daemon {

CallbackReceiver::CallbackReceiver(device_helper::IDeviceHelperServiceForClients& impl, const DeviceUsers& users)
    : impl_(impl), users_(users)
{
}

bool CallbackReceiver::take(device_helper::IDeviceHelperCallback* callback, uid_t uid, bool forOwnDevice)
{
    ov::MutexLocker lock(mutex_);
    if (!forOwnDevice && current_ != nullptr && current_ != callback && currentUid_ != uid &&
        users_.hasDeviceOf(currentUid_)) {
        return false;
    }
    impl_.setCallback(callback);
    current_ = callback;
    currentUid_ = uid;
    return true;
}

void CallbackReceiver::release(device_helper::IDeviceHelperCallback* callback)
{
    ov::MutexLocker lock(mutex_);
    // Called whoever the current receiver is, because the caller relies on its wait for a running
    // call.
    impl_.clearCallbackIf(callback);
    if (current_ == callback) {
        current_ = nullptr;
    }
}

}  // namespace device_daemon
