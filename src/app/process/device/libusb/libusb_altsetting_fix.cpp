// Guarded libusb_set_interface_alt_setting for libusb 1.0.26.
//
// libusb 1.0.26's own version checks whether the device is still attached
// before it takes the handle's lock, yet unlocks that lock on the way out. On
// a device that has been unplugged it therefore unlocks a mutex nobody holds,
// which leaves the mutex's user count broken; the libusb_close that follows
// (libuvc's uvc_close, our streaming layer's stop) then fails to destroy the
// mutex and libusb aborts the process on its assertion. Every camera pulled
// out while open ends there.
//
// The build renames libusb's original in the archive
// (ov_libusb_original_set_interface_alt_setting, never called) and puts this
// object into the same archive, so every caller inside and outside libusb
// reaches this definition. It does what the original does, with the lock
// taken before the attached check.

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include "libusb_1_0_26_internals.h"

extern "C" int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interfaceNumber,
                                                            int alternateSetting)
{
    using namespace device_helper::libusb1026;
    DeviceHandle* internal = internals(handle);

    usbi_log(internal != nullptr ? internal->dev->ctx : nullptr, LIBUSB_LOG_LEVEL_DEBUG,
             "libusb_set_interface_alt_setting", "interface %d altsetting %d", interfaceNumber, alternateSetting);
    if (static_cast<unsigned>(interfaceNumber) >= static_cast<unsigned>(kMaxInterfaces) ||
        static_cast<unsigned>(alternateSetting) > 0xFFu) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }

    if (pthread_mutex_lock(&internal->lock) != 0) {
        return LIBUSB_ERROR_OTHER;
    }
    int result = LIBUSB_SUCCESS;
    if (internal->dev->attached.load() == 0) {
        result = LIBUSB_ERROR_NO_DEVICE;
    } else if ((internal->claimedInterfaces & (1UL << interfaceNumber)) == 0) {
        result = LIBUSB_ERROR_NOT_FOUND;
    }
    pthread_mutex_unlock(&internal->lock);
    if (result != LIBUSB_SUCCESS) {
        return result;
    }

    return usbi_backend.setInterfaceAltsetting(internal, static_cast<uint8_t>(interfaceNumber),
                                               static_cast<uint8_t>(alternateSetting));
}
