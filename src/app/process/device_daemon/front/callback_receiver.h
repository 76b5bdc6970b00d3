#include "framework/thread/mutex.h"
#pragma once
// CallbackReceiver: which connection receives the device service's client
// messages. The device service has one callback: the connection that last
// started a stream, switched the button watch or asked for a raw capture
// gets every frame notice, still, button press and hot-plug notice. This
// class decides who may take that place from whom, so
// that another user cannot take an owner's messages away by naming a device
// nobody opened, and every change of the callback goes through it.
//
// - A call accepted for a device that the caller's user opened always makes
//   the caller the receiver.
// - Any other registering call (a device id nobody opened, such as the button
//   watch switched off for no camera, which a client makes to receive
//   hot-plug notices) makes the caller the receiver only when no connection
//   is, or a connection of the same user, or one of a user with no device
//   open: never while another user streams or watches a device of theirs.
// What a device reports is filtered once more where it leaves, by the user
// who opened the device (BusCallbackAdapter), whoever the receiver is.
//
// Thread rules: any thread. `mutex_` is held across the device service's
// setCallback and clearCallbackIf (which wait for a callback in progress), so
// a callback must never reach this class; the adapter does not. Lock order:
// taken with no lock of the front held; before the device users' mutex and
// the device service's callbackMutex.

#include <sys/types.h>

#include <mutex>

namespace device_helper {
class IDeviceHelperServiceForClients;
class IDeviceHelperCallback;
}  // namespace device_helper

namespace device_daemon {

class DeviceUsers;

class CallbackReceiver {
public:
    // Both outlive the object.
    CallbackReceiver(device_helper::IDeviceHelperServiceForClients& impl, const DeviceUsers& users);
    CallbackReceiver(const CallbackReceiver&) = delete;
    CallbackReceiver& operator=(const CallbackReceiver&) = delete;

    // Makes `callback`, of a connection of user `uid`, the device service's
    // callback by the rules above; `forOwnDevice`: the call was accepted for
    // a device that `uid` opened. False (nothing changed) when refused.
    bool take(device_helper::IDeviceHelperCallback* callback, uid_t uid, bool forOwnDevice);
    // The connection of `callback` is going: the device service keeps no
    // callback if it was this one. Returns once no call into `callback` runs.
    void release(device_helper::IDeviceHelperCallback* callback);

private:
    device_helper::IDeviceHelperServiceForClients& impl_;
    const DeviceUsers& users_;
    ov::Mutex mutex_;  // guards the two fields below; see the lock order above
    device_helper::IDeviceHelperCallback* current_ OV_GUARDED_BY(mutex_) = nullptr;
    uid_t currentUid_ OV_GUARDED_BY(mutex_) = 0;
};

}  // namespace device_daemon
