#pragma once

// Our own declarations of the internal records of libuvc 0.0.6 (Debian 12's
// build, x86_64) that the libuvc replacements read and build. They are not
// libuvc's header: they mirror libuvc's records member by member up to the
// last member we use, with the same types, so that the offsets match the
// archive we link. The build refuses any other libuvc version, and
// LibuvcInternalsTest.OurDeclarationsMatchTheLinkedArchive checks them
// against a real open camera through libuvc's public accessors.

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <cstddef>
#include <cstdint>

namespace device_helper::libuvc006 {

struct DeviceInfo;

// struct uvc_streaming_interface, whole.
struct StreamingInterface {
    DeviceInfo* parent;
    StreamingInterface* prev;
    StreamingInterface* next;
    uint8_t bInterfaceNumber;
    uvc_format_desc_t* formatDescs;
    uint8_t bEndpointAddress;
    uint8_t bTerminalLink;
};

// struct uvc_control_interface, whole.
struct ControlInterface {
    DeviceInfo* parent;
    uvc_input_terminal_t* inputTermDescs;
    uvc_selector_unit_t* selectorUnitDescs;
    uvc_processing_unit_t* processingUnitDescs;
    uvc_extension_unit_t* extensionUnitDescs;
    uint16_t bcdUVC;
    uint32_t dwClockFrequency;
    uint8_t bEndpointAddress;
    uint8_t bInterfaceNumber;  // libuvc stores the interface's index here
};

// struct uvc_device_info, whole.
struct DeviceInfo {
    libusb_config_descriptor* config;
    ControlInterface ctrlIf;
    StreamingInterface* streamIfs;
};

// struct uvc_device_handle, up to `claimed`.
struct DeviceHandle {
    uvc_device_t* dev;
    DeviceHandle* prev;
    DeviceHandle* next;
    libusb_device_handle* usbDevh;
    DeviceInfo* info;
    libusb_transfer* statusXfer;
    uint8_t statusBuf[32];
    uvc_status_callback_t* statusCb;
    void* statusUserPtr;
    uvc_button_callback_t* buttonCb;
    void* buttonUserPtr;
    uvc_stream_handle_t* streams;  // libuvc's own streams of the handle
    uint8_t isIsight;
    // Bit n: interface n is claimed. Bit 16 + n: its claim detached the
    // interface's kernel driver (ours: libuvc_interface_claims.cpp).
    uint32_t claimed;
};

// Where the members sit in the 0.0.6 archive (read off its code).
static_assert(offsetof(StreamingInterface, bInterfaceNumber) == 0x18);
static_assert(offsetof(StreamingInterface, formatDescs) == 0x20);
static_assert(offsetof(StreamingInterface, bEndpointAddress) == 0x28);
static_assert(offsetof(ControlInterface, bcdUVC) == 0x28);
static_assert(offsetof(ControlInterface, dwClockFrequency) == 0x2c);
static_assert(offsetof(ControlInterface, bInterfaceNumber) == 0x31);
static_assert(offsetof(DeviceInfo, ctrlIf) == 0x08);
static_assert(offsetof(DeviceInfo, streamIfs) == 0x40);
static_assert(sizeof(StreamingInterface) == 0x30);
static_assert(offsetof(DeviceHandle, usbDevh) == 0x18);
static_assert(offsetof(DeviceHandle, info) == 0x20);
static_assert(offsetof(DeviceHandle, streams) == 0x70);
static_assert(offsetof(DeviceHandle, claimed) == 0x7c);

inline DeviceHandle* internals(uvc_device_handle_t* handle)
{
    return reinterpret_cast<DeviceHandle*>(handle);
}

// libuvc's doubly linked lists (utlist's DL_APPEND): the head's prev is the
// tail, the tail's next is null.
template <typename T>
void appendToList(T*& head, T* item)
{
    item->next = nullptr;
    if (head == nullptr) {
        item->prev = item;
        head = item;
        return;
    }
    item->prev = head->prev;
    head->prev->next = item;
    head->prev = item;
}

// Ours (libuvc_descriptor_scan.cpp, linked into libuvc's device.c.o): the
// scan of one streaming interface that replaces libuvc's uvc_scan_streaming.
uvc_error_t scanStreamingInterface(uvc_device_t* dev, DeviceInfo* info, uint8_t interfaceNumber);

// Ours (libuvc_interface_claims.cpp, linked into device.c.o): releases every
// streaming interface of `devh` that is still claimed (uvc_release_if: the
// kernel drivers its claims detached are attached again), before uvc_close,
// which releases only the control interface.
void releaseStreamingInterfaces(uvc_device_handle_t* devh);

}  // namespace device_helper::libuvc006

extern "C" {
// Defined inside the libuvc archive (not in its public header).
uvc_error_t uvc_parse_vc_input_terminal(uvc_device_t* dev, device_helper::libuvc006::DeviceInfo* info,
                                        const unsigned char* block, size_t blockSize);
uvc_error_t uvc_parse_vc_selector_unit(uvc_device_t* dev, device_helper::libuvc006::DeviceInfo* info,
                                       const unsigned char* block, size_t blockSize);
uvc_error_t uvc_parse_vc_processing_unit(uvc_device_t* dev, device_helper::libuvc006::DeviceInfo* info,
                                         const unsigned char* block, size_t blockSize);
uvc_error_t uvc_parse_vc_extension_unit(uvc_device_t* dev, device_helper::libuvc006::DeviceInfo* info,
                                        const unsigned char* block, size_t blockSize);
uvc_error_t uvc_parse_vs(uvc_device_t* dev, device_helper::libuvc006::DeviceInfo* info,
                         device_helper::libuvc006::StreamingInterface* streamIf, const unsigned char* block,
                         size_t blockSize);
// Replaced by ours (libuvc_interface_claims.cpp): claim and release of one
// interface, with its kernel driver detached and given back.
uvc_error_t uvc_claim_if(uvc_device_handle_t* devh, int idx);
uvc_error_t uvc_release_if(uvc_device_handle_t* devh, int idx);
uvc_error_t uvc_probe_stream_ctrl(uvc_device_handle_t* devh, uvc_stream_ctrl_t* ctrl);
uvc_frame_desc_t* uvc_find_frame_desc(uvc_device_handle_t* devh, uint16_t formatId, uint16_t frameId);
}
