// Hardened device connect, unplug and hot-plug teardown for libusb 1.0.26.
//
// Every camera that goes away ends in libusb_exit on the context that drove
// it, and libusb 1.0.26's own teardown trusts the context's lists blindly:
// it links a device into usb_devs a second time when the back end reports it
// twice (the list then loops), walks usb_devs and the queue of pending
// hot-plug messages until it comes back to the head (forever on a loop), and
// drops one reference per node it meets whatever the counts say: with a count
// that is off, a device is freed while the walk or a child still points at
// it.
//
// And a device unplugged while its context is still in libusb_init leaves
// the list with no LEFT message to carry the list's reference, which then
// nothing releases: usbi_disconnect_device releases it itself.
//
// The build renames libusb's usbi_connect_device and usbi_disconnect_device
// (core.o) and usbi_hotplug_exit (hotplug.o) in the archive to
// orvel_libusb_original_connect_device, ..._disconnect_device and
// orvel_libusb_original_hotplug_exit and adds this object, so the back end's
// device discovery and unplug handling, libusb_exit and the failure path of
// libusb_init reach the definitions below instead.
//
// usbi_hotplug_exit tears down from a bounded snapshot: it captures each
// distinct device and message once (a repeated node is a loop: the walk
// stops there), works out the references the list, the queued LEFT messages
// and the children own, adds what is missing before anything is released,
// and releases exactly what it accounted for. What it cannot account for
// stays held: a leak, never a double release. Without memory for the
// snapshot it only empties the lists and keeps every reference.
//
// Locks: usb_devs_lock and event_data_lock are held one at a time, never
// both, and never across a reference change or a log call (releasing a
// reference may free a device and log). Between the snapshot and the
// temporary references nothing else reaches the devices: by the time
// libusb 1.0.26 calls usbi_hotplug_exit the context has left libusb's list
// of active contexts, so the hot-plug thread no longer finds it.

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "hotplug_snapshot_table.h"
#include "libusb_1_0_26_internals.h"

using namespace device_helper::libusb1026;

extern "C" __attribute__((weak)) void* orvel_hotplug_snapshot_realloc(void* block, size_t size)
{
    return realloc(block, size);
}

namespace {

// One captured device and the references the context owns on it.
struct DeviceEntry {
    Device* device;
    uint64_t listCount;  // 1 when the device was found on usb_devs
    uint64_t leftCount;  // queued LEFT messages for it
    uint64_t childCount;  // captured devices whose parent it is
};
static_assert(sizeof(DeviceEntry) == 32);

using DeviceTable = SnapshotTable<DeviceEntry>;
using MessageTable = SnapshotTable<HotplugMessage*>;

constexpr int kArrived = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
constexpr int kLeft = LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
static_assert(kArrived == 1 && kLeft == 2);

// How a walk over one of the context's lists ended.
enum class Walk {
    Complete,  // back at the head or at a null link
    Cycle,  // a node came round again; `repeated` names it
    OutOfMemory,  // a table could not grow
};

class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~ScopedLock() { pthread_mutex_unlock(&mutex_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};

size_t findDevice(const DeviceTable& devices, const Device* device)
{
    return devices.find([device](const DeviceEntry& entry) { return entry.device == device; });
}

void makeEmpty(ListHead& head)
{
    head.prev = &head;
    head.next = &head;
}

void unlink(ListHead& link)
{
    link.prev = nullptr;
    link.next = nullptr;
}

void releaseReferences(Device* device, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        libusb_unref_device(publicDevice(device));
    }
}

// Unlinks and frees every registered hot-plug callback. Like libusb, without
// hotplug_cbs_lock: nobody can register on a context being torn down.
void freeHotplugCallbacks(Context* ctx)
{
    ListHead* head = &ctx->hotplugCbs;
    for (ListHead* link = head->next; link != nullptr && link != head;) {
        ListHead* next = link->next;
        free(callbackOf(link));
        link = next;
    }
    makeEmpty(*head);
}

// Captures usb_devs: one entry with list count 1 per distinct device.
Walk snapshotDeviceList(Context* ctx, DeviceTable& devices, Device*& repeated)
{
    ScopedLock lock(ctx->usbDevsLock);
    ListHead* head = &ctx->usbDevs;
    for (ListHead* link = head->next; link != nullptr && link != head; link = link->next) {
        Device* device = deviceOf(link);
        if (findDevice(devices, device) != DeviceTable::kNotFound) {
            repeated = device;
            return Walk::Cycle;
        }
        if (!devices.append({device, 1, 0, 0})) {
            return Walk::OutOfMemory;
        }
    }
    return Walk::Complete;
}

// Captures hotplug_msgs: each distinct message, the devices they name (new
// entries with list count 0) and the LEFT messages per device.
Walk snapshotMessageQueue(Context* ctx, DeviceTable& devices, MessageTable& messages, HotplugMessage*& repeated)
{
    ScopedLock lock(ctx->eventDataLock);
    ListHead* head = &ctx->hotplugMsgs;
    for (ListHead* link = head->next; link != nullptr && link != head; link = link->next) {
        HotplugMessage* message = messageOf(link);
        if (messages.find([message](HotplugMessage* captured) { return captured == message; }) !=
            MessageTable::kNotFound) {
            repeated = message;
            return Walk::Cycle;
        }
        if (!messages.append(message)) {
            return Walk::OutOfMemory;
        }
        if (message->device == nullptr) {
            continue;
        }
        size_t index = findDevice(devices, message->device);
        if (index == DeviceTable::kNotFound) {
            if (!devices.append({message->device, 0, 0, 0})) {
                return Walk::OutOfMemory;
            }
            index = devices.size() - 1;
        }
        if (message->event == kLeft) {
            ++devices[index].leftCount;
        }
    }
    return Walk::Complete;
}

// Adds every captured device's parent (and theirs), then counts children.
bool closeOverParents(DeviceTable& devices)
{
    for (size_t i = 0; i < devices.size(); ++i) {
        Device* parent = devices[i].device->parentDev;
        if (parent != nullptr && findDevice(devices, parent) == DeviceTable::kNotFound &&
            !devices.append({parent, 0, 0, 0})) {
            return false;
        }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        Device* parent = devices[i].device->parentDev;
        if (parent != nullptr) {
            ++devices[findDevice(devices, parent)].childCount;
        }
    }
    return true;
}

// Takes the temporary reference on every captured device, then adds what the
// list, the LEFT messages and the children own beyond what the device holds.
// The counts are changed directly: libusb_ref_device would abort on a count
// that is already wrong, which is what this repairs.
void takeReferences(Context* ctx, DeviceTable& devices)
{
    for (size_t i = 0; i < devices.size(); ++i) {
        devices[i].device->refcnt.fetch_add(1);
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceEntry& entry = devices[i];
        const long count = entry.device->refcnt.load();
        const size_t observed = count > 0 ? static_cast<size_t>(count - 1) : 0;
        const size_t expected = entry.listCount + entry.leftCount + entry.childCount;
        if (observed >= expected) {
            continue;
        }
        const size_t added = expected - observed;
        entry.device->refcnt.fetch_add(static_cast<long>(added));
        usbi_log(publicContext(ctx), LIBUSB_LOG_LEVEL_WARNING, "usbi_hotplug_exit",
                 "ORVEL helper repaired device %p refs: observed=%zu expected=%zu list=%zu left=%zu child=%zu "
                 "added=%zu",
                 static_cast<void*>(entry.device), observed, expected, static_cast<size_t>(entry.listCount),
                 static_cast<size_t>(entry.leftCount), static_cast<size_t>(entry.childCount), added);
    }
}

void logUnsnapshottedLeft(Context* ctx, const HotplugMessage* message)
{
    usbi_log(publicContext(ctx), LIBUSB_LOG_LEVEL_WARNING, "usbi_hotplug_exit",
             "ORVEL helper found unsnapshotted LEFT device %p; preserving reference",
             static_cast<void*>(message->device));
}

// Empties both lists and unlinks what was captured, then frees the messages
// and releases exactly the references the snapshot accounted for.
void tearDown(Context* ctx, DeviceTable& devices, MessageTable& messages, bool snapshotPresent)
{
    freeHotplugCallbacks(ctx);
    {
        ScopedLock lock(ctx->usbDevsLock);
        makeEmpty(ctx->usbDevs);
        if (snapshotPresent) {
            for (size_t i = 0; i < devices.size(); ++i) {
                if (devices[i].listCount != 0) {
                    unlink(devices[i].device->list);
                }
            }
        }
    }
    {
        ScopedLock lock(ctx->eventDataLock);
        makeEmpty(ctx->hotplugMsgs);
        for (size_t i = 0; i < messages.size(); ++i) {
            unlink(messages[i]->list);
        }
    }
    if (messages.empty() && !snapshotPresent) {
        return;
    }

    if (!snapshotPresent) {
        for (size_t i = 0; i < messages.size(); ++i) {
            if (messages[i]->event == kLeft) {
                logUnsnapshottedLeft(ctx, messages[i]);
            }
            free(messages[i]);
        }
        return;
    }

    for (size_t i = 0; i < devices.size(); ++i) {
        devices[i].device->ctx = nullptr;
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        HotplugMessage* message = messages[i];
        if (message->event == kLeft) {
            if (message->device != nullptr && findDevice(devices, message->device) != DeviceTable::kNotFound) {
                libusb_unref_device(publicDevice(message->device));
            } else {
                logUnsnapshottedLeft(ctx, message);
            }
        }
        free(message);
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        releaseReferences(devices[i].device, devices[i].listCount);
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        libusb_unref_device(publicDevice(devices[i].device));
    }
}

}  // namespace

// Called by the back end when it finds a device, or finds it again. A device
// already on usb_devs stays where it is: no second link (which would loop the
// list) and no second ARRIVED message; the reference the caller handed over
// with it is returned when the device holds more than the list's own.
extern "C" void usbi_connect_device(libusb_device* device)
{
    Device* dev = internals(device);
    Context* ctx = internals(dev->ctx);

    dev->attached.store(1);
    pthread_mutex_lock(&ctx->usbDevsLock);
    if (dev->list.prev == nullptr && dev->list.next == nullptr) {
        ListHead* head = &ctx->usbDevs;
        dev->list.next = head->next;
        dev->list.prev = head;
        head->next->prev = &dev->list;
        head->next = &dev->list;
        pthread_mutex_unlock(&ctx->usbDevsLock);
        usbi_hotplug_notification(dev->ctx, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        return;
    }
    pthread_mutex_unlock(&ctx->usbDevsLock);

    const long refs = dev->refcnt.load();
    usbi_log(dev->ctx, LIBUSB_LOG_LEVEL_WARNING, "usbi_connect_device",
             "ORVEL helper ignored duplicate connect for linked device %p (refs=%ld)", static_cast<void*>(device),
             refs);
    if (refs >= 2) {
        libusb_unref_device(device);
    }
}

// Called by the back end when a device it listed is unplugged. The device
// leaves usb_devs, and the reference the list held goes with the LEFT
// message, which drops it once the message is handled or the context torn
// down. libusb_init puts a context on the back end's list of active contexts
// before its first enumeration and makes it ready for hot-plug only after
// it: an unplug in between finds the device listed, but libusb queues no
// message then, and the list's reference would be lost with the device.
// That reference is released here instead.
extern "C" void usbi_disconnect_device(libusb_device* device)
{
    Device* dev = internals(device);
    Context* ctx = internals(dev->ctx);

    dev->attached.store(0);
    {
        ScopedLock lock(ctx->usbDevsLock);
        dev->list.prev->next = dev->list.next;
        dev->list.next->prev = dev->list.prev;
        unlink(dev->list);
    }
    // Without hot-plug in the back end libusb calls this from the last
    // release of the device: there is no list reference left to give back.
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0 || ctx->hotplugReady.load() != 0) {
        usbi_hotplug_notification(dev->ctx, device, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
        return;
    }
    usbi_log(dev->ctx, LIBUSB_LOG_LEVEL_WARNING, "usbi_disconnect_device",
             "ORVEL helper released the list reference of device %p, unplugged before hot-plug was ready",
             static_cast<void*>(device));
    libusb_unref_device(device);
}

// Called by libusb_exit (after the back end has stopped) and by libusb_init
// when initialisation fails.
extern "C" void usbi_hotplug_exit(libusb_context* context)
{
    Context* ctx = internals(context);
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0 || ctx->hotplugReady.load() == 0) {
        return;
    }

    DeviceTable devices;
    MessageTable messages;

    Device* repeatedDevice = nullptr;
    switch (snapshotDeviceList(ctx, devices, repeatedDevice)) {
    case Walk::OutOfMemory:
        devices.reset();
        orvel_preserve_devices_after_snapshot_failure(context);
        return;
    case Walk::Cycle:
        usbi_log(context, LIBUSB_LOG_LEVEL_WARNING, "usbi_hotplug_exit",
                 "ORVEL helper detected a cycle in ctx->usb_devs at device %p; captured %zu unique devices",
                 static_cast<void*>(repeatedDevice), devices.size());
        break;
    case Walk::Complete:
        break;
    }

    HotplugMessage* repeatedMessage = nullptr;
    switch (snapshotMessageQueue(ctx, devices, messages, repeatedMessage)) {
    case Walk::OutOfMemory:
        devices.reset();
        messages.reset();
        orvel_preserve_devices_after_snapshot_failure(context);
        return;
    case Walk::Cycle:
        usbi_log(context, LIBUSB_LOG_LEVEL_WARNING, "usbi_hotplug_exit",
                 "ORVEL helper detected a cycle in ctx->hotplug_msgs at message %p; captured %zu unique messages",
                 static_cast<void*>(repeatedMessage), messages.size());
        break;
    case Walk::Complete:
        break;
    }

    const bool snapshotPresent = !devices.empty();
    if (snapshotPresent) {
        if (!closeOverParents(devices)) {
            devices.reset();
            messages.reset();
            orvel_preserve_devices_after_snapshot_failure(context);
            return;
        }
        takeReferences(ctx, devices);
    }

    tearDown(ctx, devices, messages, snapshotPresent);
    devices.reset();
    messages.reset();
    pthread_mutex_destroy(&ctx->hotplugCbsLock);
}

// The teardown without a snapshot: the lists are emptied, every device and
// every queued message keeps its references (leaked, never released twice).
extern "C" void orvel_preserve_devices_after_snapshot_failure(libusb_context* context)
{
    Context* ctx = internals(context);
    freeHotplugCallbacks(ctx);
    {
        ScopedLock lock(ctx->usbDevsLock);
        makeEmpty(ctx->usbDevs);
    }
    {
        ScopedLock lock(ctx->eventDataLock);
        makeEmpty(ctx->hotplugMsgs);
    }
    usbi_log(context, LIBUSB_LOG_LEVEL_ERROR, "orvel_preserve_devices_after_snapshot_failure",
             "ORVEL helper could not snapshot hotplug devices; preserving references");
    pthread_mutex_destroy(&ctx->hotplugCbsLock);
}
