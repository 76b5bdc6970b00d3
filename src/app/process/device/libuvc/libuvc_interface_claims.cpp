// Replacements of libuvc 0.0.6's uvc_claim_if and uvc_release_if: the claim
// of a camera's interfaces, and the kernel driver given back.
//
// libuvc detaches whatever kernel driver an interface has before claiming it,
// and on release attaches "any kernel driver" again, without remembering
// whether it detached one:
// - a claim that fails after the detach (another program took the interface
//   in between) leaves the interface with neither: libuvc does not release
//   what it did not claim, so the driver stays detached until the camera is
//   plugged in again, and its video device with it;
// - a release attaches a driver to an interface that had none before (one an
//   administrator unbound on purpose);
// - the streaming interface, claimed during the stream negotiation, is never
//   released by libuvc at all.
// Here a claim remembers whether it detached a driver, and gives the driver
// back at once when the claim then fails; a release attaches the driver
// again only when its claim had detached it, and never for a camera that is
// gone (the release fails with LIBUSB_ERROR_NO_DEVICE: nothing is
// attempted). The streaming layer claims and releases the streaming
// interface through these, and releaseStreamingInterfaces() lets a camera's
// close give back what a negotiation left claimed.
//
// The record: libuvc's `claimed` mask keeps its meaning in bits 0 to 15 (one
// per interface number); bit 16 + n says that the claim of interface n
// detached its kernel driver. Nothing else in libuvc reads the mask.
// Interfaces numbered 16 or more (no camera has that many) are claimed and
// released as libuvc does.
//
// The build weakens both originals inside device.c.o and links this object
// into the same member, so uvc_open, uvc_close and libuvc's stream functions
// reach these definitions.
//
// Thread rules: as libuvc's: one thread at a time per device handle (the
// device service serialises a camera's open, stream start and stop, close).

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <cstdint>

#include <spdlog/spdlog.h>

#include "libuvc_0_0_6_internals.h"

namespace {

using device_helper::libuvc006::internals;

constexpr int kTrackedInterfaces = 16;

uint32_t claimedBit(int idx)
{
    return idx < 32 ? uint32_t{1} << idx : 0;
}

uint32_t detachedBit(int idx)
{
    return idx < kTrackedInterfaces ? uint32_t{1} << (kTrackedInterfaces + idx) : 0;
}

// Attaches the kernel driver of `idx` again. "No driver for it" and "not
// supported" are no failures: there is nothing to give back then.
void attachKernelDriver(libusb_device_handle* usb, int idx)
{
    const int result = libusb_attach_kernel_driver(usb, idx);
    if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_FOUND && result != LIBUSB_ERROR_NOT_SUPPORTED) {
        spdlog::warn("[uvc interfaces] Could not give interface {} back to its kernel driver: {}", idx,
                     libusb_error_name(result));
    }
}

}  // namespace

extern "C" uvc_error_t uvc_claim_if(uvc_device_handle_t* devh, int idx)
{
    device_helper::libuvc006::DeviceHandle* handle = internals(devh);
    if (idx < 0 || idx >= 32) {
        return UVC_ERROR_INVALID_PARAM;
    }
    if ((handle->claimed & claimedBit(idx)) != 0) {
        return UVC_SUCCESS;  // already ours
    }
    libusb_device_handle* usb = handle->usbDevh;
    bool detached = false;
    if (idx >= kTrackedInterfaces) {
        // Not recorded: libuvc's own way (detach whatever is there).
        const int result = libusb_detach_kernel_driver(usb, idx);
        if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_FOUND && result != LIBUSB_ERROR_NOT_SUPPORTED) {
            return static_cast<uvc_error_t>(result);
        }
    } else if (libusb_kernel_driver_active(usb, idx) == 1) {
        const int result = libusb_detach_kernel_driver(usb, idx);
        if (result == LIBUSB_SUCCESS) {
            detached = true;
        } else if (result != LIBUSB_ERROR_NOT_FOUND) {
            return static_cast<uvc_error_t>(result);
        }
    }
    const int result = libusb_claim_interface(usb, idx);
    if (result != LIBUSB_SUCCESS) {
        if (detached) {
            attachKernelDriver(usb, idx);
        }
        return static_cast<uvc_error_t>(result);
    }
    handle->claimed |= claimedBit(idx) | (detached ? detachedBit(idx) : 0);
    return UVC_SUCCESS;
}

extern "C" uvc_error_t uvc_release_if(uvc_device_handle_t* devh, int idx)
{
    device_helper::libuvc006::DeviceHandle* handle = internals(devh);
    if (idx < 0 || idx >= 32 || (handle->claimed & claimedBit(idx)) == 0) {
        return UVC_SUCCESS;  // nothing of ours
    }
    libusb_device_handle* usb = handle->usbDevh;
    // As libuvc: release does not always go back to alternate setting 0, and
    // some cameras need it to stop.
    (void)libusb_set_interface_alt_setting(usb, idx, 0);
    const int result = libusb_release_interface(usb, idx);
    if (result == LIBUSB_ERROR_NO_DEVICE) {
        // Unplugged: nothing to release, nothing to give back.
        handle->claimed &= ~(claimedBit(idx) | detachedBit(idx));
        return UVC_ERROR_NO_DEVICE;
    }
    if (result != LIBUSB_SUCCESS) {
        return static_cast<uvc_error_t>(result);
    }
    const bool detached = idx >= kTrackedInterfaces || (handle->claimed & detachedBit(idx)) != 0;
    handle->claimed &= ~(claimedBit(idx) | detachedBit(idx));
    if (detached) {
        attachKernelDriver(usb, idx);
    }
    return UVC_SUCCESS;
}

namespace device_helper::libuvc006 {

void releaseStreamingInterfaces(uvc_device_handle_t* devh)
{
    DeviceHandle* handle = internals(devh);
    for (const StreamingInterface* stream = handle->info->streamIfs; stream != nullptr; stream = stream->next) {
        (void)uvc_release_if(devh, stream->bInterfaceNumber);
    }
}

}  // namespace device_helper::libuvc006
