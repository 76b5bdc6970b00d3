#pragma once

// Reading a live libusb context's lists the way libusb itself does: under
// the lock that guards each list, through our declarations of libusb
// 1.0.26's internals. Any thread.

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <cstddef>
#include <vector>

#include "app/process/device/libusb/libusb_1_0_26_internals.h"

namespace libusb_test {

namespace internal = device_helper::libusb1026;

// Follows `head` for at most `limit` nodes (a test may have looped the list).
inline std::vector<internal::ListHead*> linksOf(internal::ListHead* head, pthread_mutex_t* lock, size_t limit)
{
    std::vector<internal::ListHead*> links;
    if (lock != nullptr) {
        pthread_mutex_lock(lock);
    }
    for (internal::ListHead* link = head->next; link != nullptr && link != head && links.size() < limit;
         link = link->next) {
        links.push_back(link);
    }
    if (lock != nullptr) {
        pthread_mutex_unlock(lock);
    }
    return links;
}

// The devices on usb_devs, from the head (the newest first).
inline std::vector<internal::Device*> listedDevices(libusb_context* context, size_t limit = 64)
{
    internal::Context* ctx = internal::internals(context);
    std::vector<internal::Device*> devices;
    for (internal::ListHead* link : linksOf(&ctx->usbDevs, &ctx->usbDevsLock, limit)) {
        devices.push_back(internal::deviceOf(link));
    }
    return devices;
}

// The queued hot-plug messages, oldest first.
inline std::vector<internal::HotplugMessage*> queuedMessages(libusb_context* context, size_t limit = 64)
{
    internal::Context* ctx = internal::internals(context);
    std::vector<internal::HotplugMessage*> messages;
    for (internal::ListHead* link : linksOf(&ctx->hotplugMsgs, &ctx->eventDataLock, limit)) {
        messages.push_back(internal::messageOf(link));
    }
    return messages;
}

// The registered hot-plug callbacks.
inline std::vector<internal::HotplugCallback*> registeredCallbacks(libusb_context* context)
{
    internal::Context* ctx = internal::internals(context);
    std::vector<internal::HotplugCallback*> callbacks;
    for (internal::ListHead* link : linksOf(&ctx->hotplugCbs, &ctx->hotplugCbsLock, 64)) {
        callbacks.push_back(internal::callbackOf(link));
    }
    return callbacks;
}

}  // namespace libusb_test
