// Replacement of libuvc 0.0.6's uvc_print_diag: the text dump of a camera's
// descriptors that every stream start writes to the diagnostic file.
//
// libuvc 0.0.6 prints each frame's rates as 10,000,000 divided by its
// intervals, and a camera that reports 0 as a frame's default interval (or as
// the minimum or maximum of a continuous range, or as its step) ends the
// process with SIGFPE at the next stream start. It also prints a format's
// four-character code as a string that ends at the first zero byte, which for
// a GUID without one is read beyond the code.
//
// This dump is libuvc's, line for line and byte for byte, for every camera
// libuvc itself can dump; a rate whose interval is 0 is printed as "1/?" and
// the code is printed with at most its four characters. The build renames
// libuvc's definition inside diag.c.o (nothing in libuvc calls it) to
// ov_libuvc_original_print_diag and adds this object to the archive.

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <cstdint>
#include <cstdio>

#include "libuvc_0_0_6_internals.h"

namespace {

using device_helper::libuvc006::internals;
using device_helper::libuvc006::StreamingInterface;

constexpr uint32_t kUnitsPerSecond = 10000000;

const char* formatSubtypeName(uint8_t subtype)
{
    switch (subtype) {
    case UVC_VS_FORMAT_UNCOMPRESSED:
        return "UncompressedFormat";
    case UVC_VS_FORMAT_MJPEG:
        return "MJPEGFormat";
    case UVC_VS_FORMAT_FRAME_BASED:
        return "FrameFormat";
    default:
        return "Unknown";
    }
}

// " 1/<frames per second>" as libuvc prints it, or " 1/?" for an interval of 0.
void printRate(FILE* stream, const char* before, uint32_t interval)
{
    if (interval == 0) {
        std::fprintf(stream, "%s1/?\n", before);
    } else {
        std::fprintf(stream, "%s1/%d\n", before, static_cast<int>(kUnitsPerSecond / interval));
    }
}

void printFrame(FILE* stream, const uvc_frame_desc_t& frame)
{
    std::fprintf(stream,
                 "\t\t\tFrameDescriptor(%d)\n"
                 "\t\t\t  capabilities: %02x\n"
                 "\t\t\t  size: %dx%d\n"
                 "\t\t\t  bit rate: %d-%d\n"
                 "\t\t\t  max frame size: %d\n",
                 frame.bFrameIndex, frame.bmCapabilities, frame.wWidth, frame.wHeight,
                 static_cast<int>(frame.dwMinBitRate), static_cast<int>(frame.dwMaxBitRate),
                 static_cast<int>(frame.dwMaxVideoFrameBufferSize));
    printRate(stream, "\t\t\t  default interval: ", frame.dwDefaultFrameInterval);
    if (frame.intervals != nullptr) {
        // The list ends at its first 0.
        for (const uint32_t* interval = frame.intervals; *interval != 0; ++interval) {
            std::fprintf(stream, "\t\t\t  interval[%d]: 1/%d\n", static_cast<int>(interval - frame.intervals),
                         static_cast<int>(kUnitsPerSecond / *interval));
        }
        return;
    }
    std::fprintf(stream, "\t\t\t  min interval[%d] = ", static_cast<int>(frame.dwMinFrameInterval));
    printRate(stream, "", frame.dwMinFrameInterval);
    std::fprintf(stream, "\t\t\t  max interval[%d] = ", static_cast<int>(frame.dwMaxFrameInterval));
    printRate(stream, "", frame.dwMaxFrameInterval);
    if (frame.dwFrameIntervalStep != 0) {
        std::fprintf(stream, "\t\t\t  interval step[%d] = 1/%d\n", static_cast<int>(frame.dwFrameIntervalStep),
                     static_cast<int>(kUnitsPerSecond / frame.dwFrameIntervalStep));
    }
}

void printFormat(FILE* stream, const uvc_format_desc_t& format)
{
    switch (format.bDescriptorSubtype) {
    case UVC_VS_FORMAT_UNCOMPRESSED:
    case UVC_VS_FORMAT_MJPEG:
    case UVC_VS_FORMAT_FRAME_BASED:
        break;
    default:
        std::fprintf(stream, "\t-UnknownFormat (%d)\n", format.bDescriptorSubtype);
        return;
    }
    std::fprintf(stream,
                 "\t%s(%d)\n"
                 "\t\t  bits per pixel: %d\n"
                 "\t\t  GUID: ",
                 formatSubtypeName(format.bDescriptorSubtype), format.bFormatIndex, format.bBitsPerPixel);
    for (const uint8_t byte : format.guidFormat) {
        std::fprintf(stream, "%02x", byte);
    }
    std::fprintf(stream, " (%4.4s)\n", reinterpret_cast<const char*>(format.fourccFormat));
    std::fprintf(stream,
                 "\t\t  default frame: %d\n"
                 "\t\t  aspect ratio: %dx%d\n"
                 "\t\t  interlace flags: %02x\n"
                 "\t\t  copy protect: %02x\n",
                 format.bDefaultFrameIndex, format.bAspectRatioX, format.bAspectRatioY, format.bmInterlaceFlags,
                 format.bCopyProtect);
    for (const uvc_frame_desc_t* frame = format.frame_descs; frame != nullptr; frame = frame->next) {
        printFrame(stream, *frame);
    }
}

}  // namespace

extern "C" void uvc_print_diag(uvc_device_handle_t* devh, FILE* stream)
{
    if (stream == nullptr) {
        stream = stderr;
    }
    const device_helper::libuvc006::DeviceHandle& handle = *internals(devh);
    if (handle.info->ctrlIf.bcdUVC == 0) {
        std::fprintf(stream, "uvc_print_diag: Device not configured!\n");
        return;
    }

    uvc_device_descriptor_t* descriptor = nullptr;
    if (uvc_get_device_descriptor(handle.dev, &descriptor) == UVC_SUCCESS && descriptor != nullptr) {
        std::fprintf(stream, "DEVICE CONFIGURATION (%04x:%04x/%s) ---\n", descriptor->idVendor, descriptor->idProduct,
                     descriptor->serialNumber != nullptr ? descriptor->serialNumber : "[none]");
        uvc_free_device_descriptor(descriptor);
    } else {
        std::fprintf(stream, "DEVICE CONFIGURATION (????:????/[none]) ---\n");
    }
    std::fprintf(stream, "Status: %s\n", handle.streams != nullptr ? "streaming" : "idle");
    std::fprintf(stream,
                 "VideoControl:\n"
                 "\tbcdUVC: 0x%04x\n",
                 handle.info->ctrlIf.bcdUVC);

    int index = 0;
    for (const StreamingInterface* streamIf = handle.info->streamIfs; streamIf != nullptr; streamIf = streamIf->next) {
        ++index;
        std::fprintf(stream,
                     "VideoStreaming(%d):\n"
                     "\tbEndpointAddress: %d\n\tFormats:\n",
                     index, streamIf->bEndpointAddress);
        for (const uvc_format_desc_t* format = streamIf->formatDescs; format != nullptr; format = format->next) {
            printFormat(stream, *format);
        }
    }
    std::fprintf(stream, "END DEVICE CONFIGURATION\n");
}
