#pragma once

// Our own declarations of the few internal structures of libusb 1.0.26
// (Debian 12's build, x86_64) that the guarded libusb replacements touch.
// They are not libusb's header: they mirror the leading members of libusb's
// internal records up to the last member we use, with the same types, so
// that the offsets match the archive we link. The build refuses any other
// libusb version, and LibusbAltSettingTest.OurDeclarationsOfTheInternalsMatchTheLinkedArchive
// (tests/device_service/libusb_unplug_test.cpp) checks every member below
// against the linked archive (through libusb's public accessors and against
// a real device).

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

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

}  // namespace device_helper::libusb1026

extern "C" {
// Defined inside the libusb archive (hidden there, but linkable statically).
extern const device_helper::libusb1026::OsBackend usbi_backend;
void usbi_log(libusb_context* ctx, enum libusb_log_level level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}
