/*
 * Reads a camera's USB and libuvc descriptors and answers the questions that come up when a stream
 * is set up. Raw class-specific bytes are found by streamingDescriptorsOf and walked by
 * forEachDescriptor, which serves the version, endpoint and still-image lookups. The version picks
 * the length of the encoded control block, and the endpoint address and payload size pick an
 * alternate setting, whose packet size in turn bounds the packets per transfer. Nothing here keeps
 * state between calls. Pointers handed back refer into the caller's libusb descriptors, so those
 * must outlive the results.
 */
#include "uvc_stream_descriptors.h"

#include <algorithm>
#include <cstring>

namespace device_helper {

namespace {

constexpr uint8_t kVideoClass = 0x0e;
constexpr uint8_t kVideoControlSubclass = 0x01;
constexpr uint8_t kClassSpecificInterface = 0x24;
// Same value as kVsInputHeader: subtypes are numbered separately for control and streaming
// interfaces, so a match means something only for the kind of interface being walked.
constexpr uint8_t kVcHeader = 0x01;
constexpr uint8_t kVsInputHeader = 0x01;
constexpr uint8_t kVsStillImageFrame = 0x03;
constexpr uint8_t kVsFormatUncompressed = 0x04;
constexpr uint8_t kVsFormatMjpeg = 0x06;
constexpr uint8_t kVsFormatMpeg2Ts = 0x0a;
constexpr uint8_t kVsFormatDv = 0x0c;
constexpr uint8_t kVsFormatFrameBased = 0x10;
constexpr uint8_t kVsFormatStreamBased = 0x12;
constexpr int kMaxIsoPacketsPerTransfer = 32;

// Calls `visit(descriptor, length)` for each well-formed descriptor in a block
// of class-specific descriptors; stops at the first malformed length.
template <typename Visit>
void forEachDescriptor(const unsigned char* extra, int extraLength, Visit visit)
{
    if (!extra || extraLength <= 0)
        return;
    size_t length = static_cast<size_t>(extraLength);
    size_t offset = 0;
    while (offset + 2 <= length) {
        size_t descriptorLength = extra[offset];
        // A length of 0 would never advance the offset, and one past the remaining bytes would let
        // the visitor read outside the block. With 9 bytes in the block and offset 6, a descriptor
        // length of 4 exceeds the 3 left and ends the walk.
        if (descriptorLength < 2 || descriptorLength > length - offset)
            return;
        if (visit(extra + offset, descriptorLength))
            return;
        offset += descriptorLength;
    }
}

void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Shifting makes the result independent of host byte order: 333333 (0x00051615) is stored as 15 16
// 05 00.
void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// GUID tail shared by the FOURCC-based format GUIDs.
constexpr uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

struct FourccFormat {
    // Four characters plus the terminator of the literal; comparisons cover only the first four,
    // so the padding space in "Y16 " counts.
    char fourcc[5];
    uvc_frame_format format;
};

constexpr FourccFormat kFourccFormats[] = {
    {"YUY2", UVC_FRAME_FORMAT_YUYV},   {"UYVY", UVC_FRAME_FORMAT_UYVY},   {"Y800", UVC_FRAME_FORMAT_GRAY8},
    {"Y16 ", UVC_FRAME_FORMAT_GRAY16}, {"BY8 ", UVC_FRAME_FORMAT_BY8},    {"BA81", UVC_FRAME_FORMAT_BA81},
    {"GRBG", UVC_FRAME_FORMAT_SGRBG8}, {"GBRG", UVC_FRAME_FORMAT_SGBRG8}, {"RGGB", UVC_FRAME_FORMAT_SRGGB8},
    {"BGGR", UVC_FRAME_FORMAT_SBGGR8},
};

// Differs from kRgb24Guid in the first byte only, and neither ends in kGuidTail, so both need a
// comparison of all 16 bytes.
constexpr uint8_t kBgr24Guid[16] = {0x7d, 0xeb, 0x36, 0xe4, 0x4f, 0x52, 0xce, 0x11,
                                    0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70};
constexpr uint8_t kRgb24Guid[16] = {0x7e, 0xeb, 0x36, 0xe4, 0x4f, 0x52, 0xce, 0x11,
                                    0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70};

// The order of the tests matters: MJPEG is accepted by subtype or by its four characters alone,
// and the two RGB GUIDs must be tried before the tail check, which would reject them as unknown.
uvc_frame_format formatOf(const uvc_format_desc_t& format)
{
    if (format.bDescriptorSubtype == UVC_VS_FORMAT_MJPEG)
        return UVC_FRAME_FORMAT_MJPEG;
    if (std::memcmp(format.guidFormat, "MJPG", 4) == 0)
        return UVC_FRAME_FORMAT_MJPEG;
    if (std::memcmp(format.guidFormat, kBgr24Guid, 16) == 0)
        return UVC_FRAME_FORMAT_BGR;
    if (std::memcmp(format.guidFormat, kRgb24Guid, 16) == 0)
        return UVC_FRAME_FORMAT_RGB;
    if (std::memcmp(format.guidFormat + 4, kGuidTail, sizeof kGuidTail) != 0)
        return UVC_FRAME_FORMAT_UNKNOWN;
    for (const auto& entry : kFourccFormats) {
        if (std::memcmp(format.guidFormat, entry.fourcc, 4) == 0)
            return entry.format;
    }
    return UVC_FRAME_FORMAT_UNKNOWN;
}

// Bytes per row without padding: a 640 pixel wide YUYV row is 1280 bytes, RGB 1920, GRAY8 640.
// Compressed and unknown formats have no fixed row size and fall through to 0.
size_t stepOf(uvc_frame_format format, uint32_t width)
{
    switch (format) {
    case UVC_FRAME_FORMAT_YUYV:
    case UVC_FRAME_FORMAT_UYVY:
    case UVC_FRAME_FORMAT_GRAY16:
        return static_cast<size_t>(width) * 2;
    case UVC_FRAME_FORMAT_RGB:
    case UVC_FRAME_FORMAT_BGR:
        return static_cast<size_t>(width) * 3;
    case UVC_FRAME_FORMAT_GRAY8:
    case UVC_FRAME_FORMAT_BY8:
    case UVC_FRAME_FORMAT_BA81:
    case UVC_FRAME_FORMAT_SGRBG8:
    case UVC_FRAME_FORMAT_SGBRG8:
    case UVC_FRAME_FORMAT_SRGGB8:
    case UVC_FRAME_FORMAT_SBGGR8:
        return width;
    default:
        return 0;
    }
}

}  // namespace

uint16_t uvcVersionOf(const libusb_config_descriptor& config)
{
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        if (interface.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = interface.altsetting[0];
        if (alt.bInterfaceClass != kVideoClass || alt.bInterfaceSubClass != kVideoControlSubclass)
            continue;
        uint16_t version = 0;
        forEachDescriptor(alt.extra, alt.extra_length, [&](const unsigned char* d, size_t length) {
            if (length >= 5 && d[1] == kClassSpecificInterface && d[2] == kVcHeader) {
                version = static_cast<uint16_t>(d[3] | d[4] << 8);
                return true;
            }
            return false;
        });
        // The first VideoControl interface decides, even when its header was not found and the
        // version is still 0; later interfaces are not searched.
        return version;
    }
    return 0;
}

size_t streamControlLength(uint16_t bcdUVC)
{
    // Tested from the newest version down. An unknown version of 0 ends up with the shortest
    // block, 26 bytes.
    if (bcdUVC >= 0x0150)
        return 48;
    return bcdUVC >= 0x0110 ? 34 : 26;
}

size_t encodeStreamControl(const uvc_stream_ctrl_t& ctrl, uint16_t bcdUVC, uint8_t (&out)[kLargestStreamControl])
{
    // Clears the whole buffer first, so bytes 34 to 47, which nothing below writes, go out as 0 in
    // a 48-byte block.
    std::memset(out, 0, sizeof out);
    putLe16(out, ctrl.bmHint);
    out[2] = ctrl.bFormatIndex;
    out[3] = ctrl.bFrameIndex;
    putLe32(out + 4, ctrl.dwFrameInterval);
    putLe16(out + 8, ctrl.wKeyFrameRate);
    putLe16(out + 10, ctrl.wPFrameRate);
    putLe16(out + 12, ctrl.wCompQuality);
    putLe16(out + 14, ctrl.wCompWindowSize);
    putLe16(out + 16, ctrl.wDelay);
    putLe32(out + 18, ctrl.dwMaxVideoFrameSize);
    putLe32(out + 22, ctrl.dwMaxPayloadTransferSize);
    size_t length = streamControlLength(bcdUVC);
    // These fields fill bytes 26 to 33. For a 26-byte block they stay 0 and lie beyond the
    // returned length.
    if (length >= 34) {
        putLe32(out + 26, ctrl.dwClockFrequency);
        out[30] = ctrl.bmFramingInfo;
        out[31] = ctrl.bPreferredVersion;
        out[32] = ctrl.bMinVersion;
        out[33] = ctrl.bMaxVersion;
    }
    return length;
}

const libusb_interface* findInterface(const libusb_config_descriptor& config, uint8_t interfaceNumber)
{
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        if (interface.num_altsetting > 0 && interface.altsetting[0].bInterfaceNumber == interfaceNumber)
            return &interface;
    }
    return nullptr;
}

DescriptorBytes streamingDescriptorsOf(const libusb_interface& interface)
{
    if (interface.num_altsetting < 1)
        return {};
    const libusb_interface_descriptor& first = interface.altsetting[0];
    if (first.extra_length > 0)
        return {first.extra, first.extra_length};
    for (int e = 0; e < first.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = first.endpoint[e];
        // Byte 1 holds the descriptor type, so this passes over endpoints whose extra bytes begin
        // with some other kind of descriptor.
        if (endpoint.extra_length > 2 && endpoint.extra[1] == kClassSpecificInterface)
            return {endpoint.extra, endpoint.extra_length};
    }
    return {};
}

std::optional<uint8_t> streamingEndpointOf(const libusb_interface& interface)
{
    if (interface.num_altsetting < 1)
        return std::nullopt;
    std::optional<uint8_t> endpoint;
    const DescriptorBytes descriptors = streamingDescriptorsOf(interface);
    forEachDescriptor(descriptors.bytes, descriptors.length, [&](const unsigned char* d, size_t length) {
        // The endpoint address is byte 6 of the input header, hence the minimum length of 7.
        if (length >= 7 && d[1] == kClassSpecificInterface && d[2] == kVsInputHeader) {
            endpoint = d[6];
            return true;
        }
        return false;
    });
    if (endpoint)
        return endpoint;
    for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = interface.altsetting[a];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            // The top bit of the address gives the direction: 0x81 is an IN endpoint, 0x02 is not.
            if (alt.endpoint[e].bEndpointAddress & LIBUSB_ENDPOINT_IN)
                return alt.endpoint[e].bEndpointAddress;
        }
    }
    return std::nullopt;
}

uint64_t largestStillImageBytes(const libusb_interface& interface, uint8_t formatIndex)
{
    if (interface.num_altsetting < 1)
        return 0;
    uint64_t largest = 0;
    // Still image descriptors carry no format index; they belong to the format descriptor before
    // them. The walk therefore remembers the last format seen, and -1 matches no index until one
    // appears.
    int currentFormat = -1;
    const DescriptorBytes descriptors = streamingDescriptorsOf(interface);
    forEachDescriptor(descriptors.bytes, descriptors.length, [&](const unsigned char* d, size_t length) {
        // The length test comes before any read of d[2] or d[3]. The visitor returns false
        // throughout, so the whole block is walked and the maximum covers every matching still
        // descriptor.
        if (d[1] != kClassSpecificInterface || length < 4)
            return false;
        switch (d[2]) {
        case kVsFormatUncompressed:
        case kVsFormatMjpeg:
        case kVsFormatMpeg2Ts:
        case kVsFormatDv:
        case kVsFormatFrameBased:
        case kVsFormatStreamBased:
            currentFormat = d[3];
            break;
        case kVsStillImageFrame: {
            // bEndpointAddress, bNumImageSizePatterns, then wWidth/wHeight pairs.
            if (currentFormat != formatIndex || length < 5)
                break;
            size_t patterns = d[4];
            // Bounded by the descriptor's real length as well as its stated count: 13 bytes hold
            // two pairs, so a count of 5 still reads only two.
            for (size_t i = 0; i < patterns && 5 + 4 * i + 4 <= length; ++i) {
                const unsigned char* size = d + 5 + 4 * i;
                // Held in 64 bits because two 16-bit sizes times 2 can exceed 32 bits. A 1920 x
                // 1080 still gives 4147200 bytes.
                uint64_t width = size[0] | size[1] << 8;
                uint64_t height = size[2] | size[3] << 8;
                largest = std::max(largest, width * height * 2);
            }
            break;
        }
        default:
            break;
        }
        return false;
    });
    return largest;
}

bool isIsochronous(const libusb_interface& interface)
{
    return interface.num_altsetting > 1;
}

size_t isoBytesPerInterval(const libusb_endpoint_descriptor& endpoint)
{
    libusb_ss_endpoint_companion_descriptor* companion = nullptr;
    if (libusb_get_ss_endpoint_companion_descriptor(nullptr, &endpoint, &companion) == LIBUSB_SUCCESS && companion) {
        // Copied out before the companion is freed, since libusb allocates it for the caller.
        size_t bytes = companion->wBytesPerInterval;
        libusb_free_ss_endpoint_companion_descriptor(companion);
        return bytes;
    }
    // wMaxPacketSize: bits 0-10 size, bits 11-12 additional transactions per microframe.
    size_t packetSize = endpoint.wMaxPacketSize & 0x07ff;
    // The field counts extra transactions, so one is added: 0x1400 means 1024 bytes with 2 extra,
    // or 3072 bytes per microframe.
    size_t transactions = ((endpoint.wMaxPacketSize >> 11) & 0x3) + 1;
    return packetSize * transactions;
}

// Considers only isochronous endpoints with the given address. For a payload of 1000 and settings
// of 800, 1024 and 3072 bytes it picks 1024; when none is large enough the result is empty.
std::optional<UvcIsoAltSetting> chooseIsoAltSetting(const libusb_interface& interface, uint8_t endpointAddress,
                                                    uint32_t payloadBytes)
{
    std::optional<UvcIsoAltSetting> best;
    for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = interface.altsetting[a];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
            if (endpoint.bEndpointAddress != endpointAddress ||
                (endpoint.bmAttributes & 0x3) != LIBUSB_TRANSFER_TYPE_ISOCHRONOUS)
                continue;
            size_t bytes = isoBytesPerInterval(endpoint);
            // Zero-bandwidth settings are excluded explicitly, as they would otherwise satisfy a
            // payload of 0. The strict comparison keeps the earlier setting when two are equal.
            if (bytes > 0 && bytes >= payloadBytes && (!best || bytes < best->bytesPerPacket))
                best = UvcIsoAltSetting{alt.bAlternateSetting, bytes};
            break;
        }
    }
    return best;
}

int isoPacketsPerTransfer(uint32_t maxVideoFrameSize, size_t bytesPerPacket)
{
    if (bytesPerPacket == 0)
        return 1;
    // Rounds up so that a partial last packet is counted: 10000 bytes in packets of 3072 need 4. A
    // frame of 614400 bytes would need 200 and is capped at 32, while a frame size of 0 still
    // gives 1.
    size_t packets = (static_cast<size_t>(maxVideoFrameSize) + bytesPerPacket - 1) / bytesPerPacket;
    return static_cast<int>(std::clamp<size_t>(packets, 1, kMaxIsoPacketsPerTransfer));
}

std::optional<UvcFrameShape> frameShapeOf(const uvc_format_desc_t* formats, uint8_t formatIndex, uint8_t frameIndex)
{
    for (const uvc_format_desc_t* format = formats; format; format = format->next) {
        if (format->bFormatIndex != formatIndex)
            continue;
        // Frame indexes are looked up within the matching format, because different formats can
        // use the same frame index.
        for (const uvc_frame_desc_t* frame = format->frame_descs; frame; frame = frame->next) {
            if (frame->bFrameIndex != frameIndex)
                continue;
            UvcFrameShape shape;
            shape.format = formatOf(*format);
            shape.width = frame->wWidth;
            shape.height = frame->wHeight;
            // Depends on the format and width assigned just above.
            shape.step = stepOf(shape.format, shape.width);
            shape.maxFrameBufferSize = frame->dwMaxVideoFrameBufferSize;
            return shape;
        }
    }
    return std::nullopt;
}

}  // namespace device_helper
