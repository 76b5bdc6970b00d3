#pragma once

// Our own declarations of the few internal structures of libusb 1.0.26
// (Debian 12's build, x86_64) that the guarded libusb replacements touch.
// They are not libusb's header: they mirror the leading members of libusb's
// internal records up to the last member we use, with the same types, so
// that the offsets match the archive we link. The build refuses any other
// libusb version (CMakeLists.txt and the API version check below), and two
// tests check every member below against the linked archive through
// libusb's public calls and real devices:
// LibusbAltSettingTest.OurDeclarationsOfTheInternalsMatchTheLinkedArchive
// (tests/device_service/libusb_unplug_test.cpp) the device and handle,
// LibusbInternals.* (tests/libusb/libusb_context_layout_test.cpp) the context
// and its hot-plug records.

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// 1.0.26 is the only release with this API version (1.0.27 raised it).
static_assert(LIBUSB_API_VERSION == 0x01000109, "libusb_1_0_26_internals.h describes libusb 1.0.26 only");

namespace device_helper::libusb1026 {

// libusb's two-pointer list link.
struct ListHead {
    ListHead* prev;
    ListHead* next;
};

// struct libusb_device, up to `attached`.
struct Device {
    std::atomic<long> refcnt;
    libusb_context* ctx;
    Device* parentDev;
    uint8_t busNumber;
    uint8_t portNumber;
    uint8_t deviceAddress;
    int speed;  // enum libusb_speed
    ListHead list;
    unsigned long sessionData;
    libusb_device_descriptor deviceDescriptor;
    std::atomic<long> attached;  // cleared when the device has been unplugged
};

// struct libusb_device_handle, up to `dev`.
struct DeviceHandle {
    pthread_mutex_t lock;  // guards claimedInterfaces
    unsigned long claimedInterfaces;
    ListHead list;
    Device* dev;
};

// struct usbi_os_backend, up to `set_interface_altsetting`.
struct OsBackend {
    const char* name;
    uint32_t caps;
    int (*init)(libusb_context*);
    void (*exit)(libusb_context*);
    int (*setOption)(libusb_context*, int, void*);  // variadic in libusb; never called here
    int (*getDeviceList)(libusb_context*, void*);
    void (*hotplugPoll)();
    int (*wrapSysDevice)(libusb_context*, DeviceHandle*, intptr_t);
    int (*open)(DeviceHandle*);
    void (*close)(DeviceHandle*);
    int (*getActiveConfigDescriptor)(Device*, void*, size_t);
    int (*getConfigDescriptor)(Device*, uint8_t, void*, size_t);
    int (*getConfigDescriptorByValue)(Device*, uint8_t, void**);
    int (*getConfiguration)(DeviceHandle*, uint8_t*);
    int (*setConfiguration)(DeviceHandle*, int);
    int (*claimInterface)(DeviceHandle*, uint8_t);
    int (*releaseInterface)(DeviceHandle*, uint8_t);
    int (*setInterfaceAltsetting)(DeviceHandle*, uint8_t, uint8_t);
};

// struct libusb_context (built with logging, eventfd and timerfd, as Debian
// builds it), up to `hotplug_msgs`. Lock rules (libusb's): `usbDevs` under
// `usbDevsLock`, `hotplugCbs` under `hotplugCbsLock`, `hotplugMsgs` under
// `eventDataLock`.
struct Context {
    int debug;  // enum libusb_log_level
    int debugFixed;
    libusb_log_cb logHandler;
    int eventFd;  // usbi_event_t
    int timerFd;  // usbi_timer_t
    ListHead usbDevs;
    pthread_mutex_t usbDevsLock;
    ListHead openDevs;
    pthread_mutex_t openDevsLock;
    ListHead hotplugCbs;
    libusb_hotplug_callback_handle nextHotplugCbHandle;
    pthread_mutex_t hotplugCbsLock;
    std::atomic<long> hotplugReady;  // set once the first enumeration is done
    ListHead flyingTransfers;
    pthread_mutex_t flyingTransfersLock;
    libusb_pollfd_added_cb fdAddedCb;
    libusb_pollfd_removed_cb fdRemovedCb;
    void* fdCbUserData;
    pthread_mutex_t eventsLock;
    int eventHandlerActive;
    pthread_key_t eventHandlingKey;
    pthread_mutex_t eventWaitersLock;
    pthread_cond_t eventWaitersCond;
    pthread_mutex_t eventDataLock;
    unsigned int eventFlags;
    unsigned int deviceClose;
    ListHead eventSources;
    ListHead removedEventSources;
    void* eventData;
    unsigned int eventDataCnt;
    ListHead hotplugMsgs;
};

// struct usbi_hotplug_message: one queued ARRIVED or LEFT notice. A queued
// LEFT message owns one reference on its device.
struct HotplugMessage {
    int event;  // libusb_hotplug_event
    Device* device;
    ListHead list;  // link in Context::hotplugMsgs
};

// struct usbi_hotplug_callback: one registered hot-plug callback, freed whole.
struct HotplugCallback {
    uint8_t flags;
    uint16_t vendorId;
    uint16_t productId;
    uint8_t devClass;
    libusb_hotplug_callback_fn cb;
    libusb_hotplug_callback_handle handle;
    void* userData;
    ListHead list;  // link in Context::hotplugCbs
};

// USB_MAXINTERFACES: claimedInterfaces has one bit per interface number.
inline constexpr int kMaxInterfaces = 32;

// Where the members sit in the 1.0.26 archive (read off its code).
static_assert(offsetof(Device, ctx) == 0x08);
static_assert(offsetof(Device, busNumber) == 0x18);
static_assert(offsetof(Device, portNumber) == 0x19);
static_assert(offsetof(Device, deviceAddress) == 0x1a);
static_assert(offsetof(Device, deviceDescriptor) == 0x38);
static_assert(offsetof(Device, attached) == 0x50);
static_assert(offsetof(DeviceHandle, claimedInterfaces) == 0x28);
static_assert(offsetof(DeviceHandle, dev) == 0x40);
static_assert(offsetof(Device, parentDev) == 0x10);
static_assert(offsetof(Device, list) == 0x20);
static_assert(offsetof(Context, usbDevs) == 0x18);
static_assert(offsetof(Context, usbDevsLock) == 0x28);
static_assert(offsetof(Context, hotplugCbs) == 0x88);
static_assert(offsetof(Context, hotplugCbsLock) == 0xa0);
static_assert(offsetof(Context, hotplugReady) == 0xc8);
static_assert(offsetof(Context, eventDataLock) == 0x1a8);
static_assert(offsetof(Context, eventFlags) == 0x1d0);
static_assert(offsetof(Context, hotplugMsgs) == 0x208);
static_assert(offsetof(HotplugMessage, device) == 0x08);
static_assert(offsetof(HotplugMessage, list) == 0x10);
static_assert(offsetof(HotplugCallback, handle) == 0x10);
static_assert(offsetof(HotplugCallback, list) == 0x20);
static_assert(offsetof(OsBackend, claimInterface) == 0x78);
static_assert(offsetof(OsBackend, releaseInterface) == 0x80);
static_assert(offsetof(OsBackend, setInterfaceAltsetting) == 0x88);

inline DeviceHandle* internals(libusb_device_handle* handle)
{
    return reinterpret_cast<DeviceHandle*>(handle);
}

inline Device* internals(libusb_device* device)
{
    return reinterpret_cast<Device*>(device);
}

inline Context* internals(libusb_context* context)
{
    return reinterpret_cast<Context*>(context);
}

inline libusb_device* publicDevice(Device* device)
{
    return reinterpret_cast<libusb_device*>(device);
}

inline libusb_context* publicContext(Context* context)
{
    return reinterpret_cast<libusb_context*>(context);
}

// The records that hold a list link (libusb's list_entry).
inline Device* deviceOf(ListHead* link)
{
    return reinterpret_cast<Device*>(reinterpret_cast<char*>(link) - offsetof(Device, list));
}

inline HotplugMessage* messageOf(ListHead* link)
{
    return reinterpret_cast<HotplugMessage*>(reinterpret_cast<char*>(link) - offsetof(HotplugMessage, list));
}

inline HotplugCallback* callbackOf(ListHead* link)
{
    return reinterpret_cast<HotplugCallback*>(reinterpret_cast<char*>(link) - offsetof(HotplugCallback, list));
}

}  // namespace device_helper::libusb1026

extern "C" {
// Defined inside the libusb archive (hidden there, but linkable statically).
extern const device_helper::libusb1026::OsBackend usbi_backend;
void usbi_log(libusb_context* ctx, enum libusb_log_level level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void usbi_hotplug_notification(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event);
libusb_device* usbi_alloc_device(libusb_context* ctx, unsigned long sessionId);

// Our replacements inside the archive (libusb_hotplug_exit_workaround.cpp).
void usbi_connect_device(libusb_device* dev);
void usbi_disconnect_device(libusb_device* dev);
void usbi_hotplug_exit(libusb_context* ctx);
void orvel_preserve_devices_after_snapshot_failure(libusb_context* ctx);
// libusb's originals, renamed by the archive step; nothing calls them.
void orvel_libusb_original_connect_device(libusb_device* dev);
void orvel_libusb_original_disconnect_device(libusb_device* dev);
void orvel_libusb_original_hotplug_exit(libusb_context* ctx);
}
