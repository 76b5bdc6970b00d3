// Replacement of libuvc 0.0.6's uvc_parse_vc: the parse of one VideoControl
// descriptor, with the scan of the streaming interfaces its header names.
//
// libuvc 0.0.6 gets three kinds of real cameras wrong here:
// - it refuses every VideoControl header whose bcdUVC is not 1.0, 1.0a or
//   1.1, so UVC 1.5 cameras cannot be opened at all, and it refuses the whole
//   camera for a VideoControl unit it does not know (the encoding unit of
//   UVC 1.5 cameras);
// - it reads a streaming interface's class-specific descriptors only from
//   the interface descriptor's extra bytes. Cameras that place them after the
//   bulk endpoint descriptor (libusb hands them over as the endpoint's extra
//   bytes) show no format at all: nothing to list, nothing to stream;
// - it trusts every length: an interface number beyond the configuration, a
//   descriptor shorter than its fields or a frame descriptor without a format
//   before it make it read outside the descriptors or through a null pointer;
// - its release of the device info (at every close) frees every unit record
//   but the selector units', so each open of a camera with a selector unit
//   leaked them. Nothing here reads selector units: they are left out.
//
// The build weakens libuvc's uvc_parse_vc inside device.c.o and links this
// object into the same member, so uvc_scan_control (uvc_open's descriptor
// scan) calls this definition. Each descriptor that libuvc parses correctly
// still goes to libuvc's own parser (the records it builds are libuvc's, freed
// by libuvc); this code only decides which descriptors reach them.

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <cstdint>
#include <cstdlib>

#include "libuvc_0_0_6_internals.h"

namespace {

using device_helper::libuvc006::DeviceInfo;
using device_helper::libuvc006::StreamingInterface;

constexpr uint8_t kClassSpecificInterface = 0x24;
constexpr uint16_t kCameraTerminalType = 0x0201;
// VideoControl descriptor subtypes.
constexpr uint8_t kVcHeader = 0x01;
constexpr uint8_t kVcInputTerminal = 0x02;
constexpr uint8_t kVcSelectorUnit = 0x04;
constexpr uint8_t kVcProcessingUnit = 0x05;
constexpr uint8_t kVcExtensionUnit = 0x06;

uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Whether a frame descriptor holds its interval fields: 26 bytes and either
// three continuous-range fields (bFrameIntervalType 0) or the listed intervals.
bool frameDescriptorComplete(const unsigned char* block, size_t size)
{
    if (size < 26) {
        return false;
    }
    const size_t intervals = block[25];
    return size >= (intervals == 0 ? 38 : 26 + 4 * intervals);
}

// The same for a frame-based frame descriptor, whose bFrameIntervalType sits
// at 21 (dwBytesPerLine follows it).
bool frameBasedDescriptorComplete(const unsigned char* block, size_t size)
{
    if (size < 26) {
        return false;
    }
    const size_t intervals = block[21];
    return size >= (intervals == 0 ? 38 : 26 + 4 * intervals);
}

// Whether libuvc's parser may be given the streaming descriptor: a subtype it
// parses, long enough for what it reads, and a frame only right after the
// frames of a format of its kind (`lastFormat` is the subtype of the last
// format descriptor seen if libuvc parsed it, else 0).
bool streamingDescriptorUsable(const unsigned char* block, size_t size, uint8_t lastFormat)
{
    switch (block[2]) {
    case UVC_VS_INPUT_HEADER:
        return size >= 9;
    case UVC_VS_FORMAT_UNCOMPRESSED:
        return size >= 27;
    case UVC_VS_FORMAT_MJPEG:
        return size >= 11;
    case UVC_VS_FORMAT_FRAME_BASED:
        return size >= 28;
    case UVC_VS_FRAME_UNCOMPRESSED:
        return lastFormat == UVC_VS_FORMAT_UNCOMPRESSED && frameDescriptorComplete(block, size);
    case UVC_VS_FRAME_MJPEG:
        return lastFormat == UVC_VS_FORMAT_MJPEG && frameDescriptorComplete(block, size);
    case UVC_VS_FRAME_FRAME_BASED:
        return lastFormat == UVC_VS_FORMAT_FRAME_BASED && frameBasedDescriptorComplete(block, size);
    default:
        // Still image frames, colour matching, the formats libuvc does not
        // parse (MPEG-2 TS, DV, stream-based, UVC 1.5's H.264 and VP8) and
        // their frames: libuvc would only complain about them on stderr.
        return false;
    }
}

bool isFormatDescriptor(uint8_t subtype)
{
    switch (subtype) {
    case UVC_VS_FORMAT_UNCOMPRESSED:
    case UVC_VS_FORMAT_MJPEG:
    case UVC_VS_FORMAT_MPEG2TS:
    case UVC_VS_FORMAT_DV:
    case UVC_VS_FORMAT_FRAME_BASED:
    case UVC_VS_FORMAT_STREAM_BASED:
    case 0x13:  // H.264 (UVC 1.5)
    case 0x16:  // VP8 (UVC 1.5)
        return true;
    default:
        return false;
    }
}

const libusb_interface_descriptor* firstAltSetting(const libusb_config_descriptor& config, uint8_t interfaceNumber)
{
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        if (interface.num_altsetting > 0 && interface.altsetting[0].bInterfaceNumber == interfaceNumber) {
            return &interface.altsetting[0];
        }
    }
    return nullptr;
}

// The class-specific descriptors of a streaming interface: the interface
// descriptor's extra bytes, or, when it has none, those of the first endpoint
// whose extra bytes begin with a class-specific interface descriptor.
void streamingDescriptors(const libusb_interface_descriptor& alt, const unsigned char*& bytes, size_t& length)
{
    bytes = alt.extra;
    length = alt.extra_length > 0 ? static_cast<size_t>(alt.extra_length) : 0;
    if (length > 0) {
        return;
    }
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
        if (endpoint.extra_length > 2 && endpoint.extra[1] == kClassSpecificInterface) {
            bytes = endpoint.extra;
            length = static_cast<size_t>(endpoint.extra_length);
            return;
        }
    }
}

bool controlUnitUsable(const unsigned char* block, size_t size)
{
    switch (block[2]) {
    case kVcInputTerminal:
        if (size < 8) {
            return false;
        }
        // Camera terminals carry bControlSize at 14 and the controls after it.
        return le16(block + 4) != kCameraTerminalType || (size >= 15 && size >= 15u + block[14]);
    case kVcProcessingUnit:
        return size >= 8 && size >= 8u + block[7];
    case kVcExtensionUnit: {
        if (size < 24) {
            return false;
        }
        const size_t pins = block[21];
        return size > 22 + pins && size >= 23 + pins + block[22 + pins];
    }
    default:
        return false;
    }
}

uvc_error_t parseControlHeader(uvc_device_t* dev, DeviceInfo* info, const unsigned char* block, size_t size)
{
    if (size < 12) {
        return UVC_ERROR_INVALID_DEVICE;
    }
    const uint16_t version = le16(block + 3);
    if (version < 0x0100 || version >= 0x0200) {
        return UVC_ERROR_NOT_SUPPORTED;
    }
    info->ctrlIf.bcdUVC = version;
    info->ctrlIf.dwClockFrequency = le32(block + 7);
    const size_t interfaces = block[11];
    for (size_t i = 0; i < interfaces && 12 + i < size; ++i) {
        const uvc_error_t result = device_helper::libuvc006::scanStreamingInterface(dev, info, block[12 + i]);
        if (result != UVC_SUCCESS) {
            return result;
        }
    }
    return UVC_SUCCESS;
}

}  // namespace

// uvc_scan_streaming of libuvc, by interface number rather than by position,
// reading the descriptors wherever the camera put them and checking each
// before libuvc's parser reads it.
uvc_error_t device_helper::libuvc006::scanStreamingInterface(uvc_device_t* dev, DeviceInfo* info,
                                                          uint8_t interfaceNumber)
{
    const libusb_interface_descriptor* alt = firstAltSetting(*info->config, interfaceNumber);
    if (alt == nullptr) {
        return UVC_SUCCESS;  // the header names an interface the configuration lacks
    }
    auto* streamIf = static_cast<StreamingInterface*>(std::calloc(1, sizeof(StreamingInterface)));
    if (streamIf == nullptr) {
        return UVC_ERROR_NO_MEM;
    }
    streamIf->parent = info;
    streamIf->bInterfaceNumber = alt->bInterfaceNumber;
    device_helper::libuvc006::appendToList(info->streamIfs, streamIf);

    const unsigned char* block = nullptr;
    size_t left = 0;
    streamingDescriptors(*alt, block, left);
    uint8_t lastFormat = 0;
    while (left >= 3) {
        const size_t size = block[0];
        if (size < 3 || size > left) {
            break;  // malformed: the rest cannot be cut into descriptors
        }
        if (block[1] == kClassSpecificInterface) {
            const uint8_t subtype = block[2];
            const bool usable = streamingDescriptorUsable(block, size, lastFormat);
            if (usable) {
                const uvc_error_t result = uvc_parse_vs(dev, info, streamIf, block, size);
                if (result != UVC_SUCCESS) {
                    return result;
                }
            }
            // Frames belong to the last format libuvc parsed; those of a
            // format it did not parse are left out with it.
            if (isFormatDescriptor(subtype)) {
                lastFormat = usable ? subtype : 0;
            }
        }
        left -= size;
        block += size;
    }
    return UVC_SUCCESS;
}

extern "C" uvc_error_t uvc_parse_vc(uvc_device_t* dev, DeviceInfo* info, const unsigned char* block, size_t blockSize)
{
    if (blockSize < 3 || block[1] != kClassSpecificInterface) {
        return UVC_SUCCESS;
    }
    switch (block[2]) {
    case kVcHeader:
        return parseControlHeader(dev, info, block, blockSize);
    case kVcInputTerminal:
    case kVcProcessingUnit:
    case kVcExtensionUnit:
        if (!controlUnitUsable(block, blockSize)) {
            return UVC_SUCCESS;
        }
        break;
    case kVcSelectorUnit:
        return UVC_SUCCESS;  // libuvc would leak the record (see the top of this file)
    default:
        // Output terminals, UVC 1.5's encoding units and whatever a later
        // version adds: nothing libuvc keeps.
        return UVC_SUCCESS;
    }
    switch (block[2]) {
    case kVcInputTerminal:
        return uvc_parse_vc_input_terminal(dev, info, block, blockSize);
    case kVcProcessingUnit:
        return uvc_parse_vc_processing_unit(dev, info, block, blockSize);
    default:
        return uvc_parse_vc_extension_unit(dev, info, block, blockSize);
    }
}
