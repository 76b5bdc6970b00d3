// Replacements of libuvc 0.0.6's uvc_query_stream_ctrl and
// uvc_get_stream_ctrl_format_size: stream negotiation.
//
// libuvc 0.0.6 gets these real cameras wrong:
// - frames with a continuous interval range (bFrameIntervalType 0): it
//   divides 10,000,000 by the requested frame rate, and a request for "any
//   rate" (fps 0) ends the process with SIGFPE;
// - UVC 1.5 cameras: it exchanges 34-byte probe/commit blocks, where a
//   UVC 1.5 camera takes 48 bytes and stalls anything else;
// - cameras that stop answering: its probe/commit requests have no time
//   limit, so one unanswered probe holds the stream start for ever, and its
//   probe (uvc_probe_stream_ctrl) reports success whatever the camera
//   answered. Here every request ends within kUsbControlTimeout, and the
//   negotiation fails with the first error of the probe itself (SET_CUR,
//   GET_CUR). The camera's maxima (GET_MAX) are asked for as libuvc does and
//   a refusal of that request is still ignored (cameras that do not support
//   it stall it), but not a camera that does not answer it at all.
//
// The build weakens both originals inside stream.c.o and links this object
// into the same member, so libuvc's own callers (uvc_probe_stream_ctrl,
// uvc_stream_ctrl, uvc_stream_open_ctrl) reach these definitions too. The
// format matching and the order of the probe requests are libuvc's;
// negotiation stays within the camera's first streaming interface, the one
// whose formats uvc_get_format_descs lists.

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "app/process/device/uvc/usb_control_timeout.h"
#include "libuvc_0_0_6_internals.h"
#include "libuvc_frame_interval.h"

namespace {

using device_helper::libuvc006::internals;

constexpr unsigned kStreamControlTimeoutMs = static_cast<unsigned>(device_helper::kUsbControlTimeout.count());

constexpr uint8_t kProbeControl = 0x01;
constexpr uint8_t kCommitControl = 0x02;
constexpr size_t kLargestControlBlock = 48;

constexpr uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// libuvc's format table: the GUID of each concrete format it can negotiate
// (MJPEG as the "MJPG" that its MJPEG parser stores), and the formats an
// abstract request stands for.
bool guidIs(const uint8_t* guid, const char (&fourcc)[5], bool withTail)
{
    uint8_t expected[16] = {};
    std::memcpy(expected, fourcc, 4);
    if (withTail) {
        std::memcpy(expected + 4, kGuidTail, sizeof kGuidTail);
    }
    return std::memcmp(guid, expected, sizeof expected) == 0;
}

bool formatMatches(uvc_frame_format requested, const uint8_t* guid)
{
    switch (requested) {
    case UVC_FRAME_FORMAT_ANY:
        return formatMatches(UVC_FRAME_FORMAT_UNCOMPRESSED, guid) || formatMatches(UVC_FRAME_FORMAT_COMPRESSED, guid);
    case UVC_FRAME_FORMAT_UNCOMPRESSED:
        return formatMatches(UVC_FRAME_FORMAT_YUYV, guid) || formatMatches(UVC_FRAME_FORMAT_UYVY, guid) ||
               formatMatches(UVC_FRAME_FORMAT_GRAY8, guid) || formatMatches(UVC_FRAME_FORMAT_GRAY16, guid);
    case UVC_FRAME_FORMAT_COMPRESSED:
        return formatMatches(UVC_FRAME_FORMAT_MJPEG, guid);
    case UVC_FRAME_FORMAT_YUYV:
        return guidIs(guid, "YUY2", true);
    case UVC_FRAME_FORMAT_UYVY:
        return guidIs(guid, "UYVY", true);
    case UVC_FRAME_FORMAT_GRAY8:
        return guidIs(guid, "Y800", true);
    case UVC_FRAME_FORMAT_GRAY16:
        return guidIs(guid, "Y16 ", true);
    case UVC_FRAME_FORMAT_BY8:
        return guidIs(guid, "BY8 ", true);
    case UVC_FRAME_FORMAT_BA81:
        return guidIs(guid, "BA81", true);
    case UVC_FRAME_FORMAT_SGRBG8:
        return guidIs(guid, "GRBG", true);
    case UVC_FRAME_FORMAT_SGBRG8:
        return guidIs(guid, "GBRG", true);
    case UVC_FRAME_FORMAT_SRGGB8:
        return guidIs(guid, "RGGB", true);
    case UVC_FRAME_FORMAT_SBGGR8:
        return guidIs(guid, "BGGR", true);
    case UVC_FRAME_FORMAT_MJPEG:
        return guidIs(guid, "MJPG", false);
    default:
        return false;
    }
}

// Probe/commit block length by UVC version: 26 bytes for 1.0, 34 from 1.1,
// 48 from 1.5.
size_t controlBlockLength(uint16_t bcdUVC)
{
    if (bcdUVC >= 0x0150) {
        return 48;
    }
    return bcdUVC >= 0x0110 ? 34 : 26;
}

void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A request that ended without an answer: the camera is gone or not
// answering, and a further request would fare no better.
bool cameraDoesNotAnswer(uvc_error_t error)
{
    return error == UVC_ERROR_TIMEOUT || error == UVC_ERROR_NO_DEVICE;
}

}  // namespace

extern "C" uvc_error_t uvc_query_stream_ctrl(uvc_device_handle_t* devh, uvc_stream_ctrl_t* ctrl, uint8_t probe,
                                             enum uvc_req_code req)
{
    const device_helper::libuvc006::DeviceInfo& info = *internals(devh)->info;
    const size_t length = controlBlockLength(info.ctrlIf.bcdUVC);
    uint8_t block[kLargestControlBlock] = {};

    if (req == UVC_SET_CUR) {
        putLe16(block, ctrl->bmHint);
        block[2] = ctrl->bFormatIndex;
        block[3] = ctrl->bFrameIndex;
        putLe32(block + 4, ctrl->dwFrameInterval);
        putLe16(block + 8, ctrl->wKeyFrameRate);
        putLe16(block + 10, ctrl->wPFrameRate);
        putLe16(block + 12, ctrl->wCompQuality);
        putLe16(block + 14, ctrl->wCompWindowSize);
        putLe16(block + 16, ctrl->wDelay);
        putLe32(block + 18, ctrl->dwMaxVideoFrameSize);
        putLe32(block + 22, ctrl->dwMaxPayloadTransferSize);
        if (length >= 34) {
            putLe32(block + 26, ctrl->dwClockFrequency);
            block[30] = ctrl->bmFramingInfo;
            block[31] = ctrl->bPreferredVersion;
            block[32] = ctrl->bMinVersion;
            block[33] = ctrl->bMaxVersion;
        }
        // UVC 1.5's fields (bUsage and the encoder settings) stay 0: the
        // formats we stream have no use for them.
    }

    const int result =
        libusb_control_transfer(internals(devh)->usbDevh, req == UVC_SET_CUR ? 0x21 : 0xA1, req,
                                static_cast<uint16_t>((probe ? kProbeControl : kCommitControl) << 8),
                                ctrl->bInterfaceNumber, block, static_cast<uint16_t>(length), kStreamControlTimeoutMs);
    if (result <= 0) {
        return static_cast<uvc_error_t>(result);
    }

    if (req != UVC_SET_CUR) {
        ctrl->bmHint = le16(block);
        ctrl->bFormatIndex = block[2];
        ctrl->bFrameIndex = block[3];
        ctrl->dwFrameInterval = le32(block + 4);
        ctrl->wKeyFrameRate = le16(block + 8);
        ctrl->wPFrameRate = le16(block + 10);
        ctrl->wCompQuality = le16(block + 12);
        ctrl->wCompWindowSize = le16(block + 14);
        ctrl->wDelay = le16(block + 16);
        ctrl->dwMaxVideoFrameSize = le32(block + 18);
        ctrl->dwMaxPayloadTransferSize = le32(block + 22);
        if (length >= 34) {
            ctrl->dwClockFrequency = le32(block + 26);
            ctrl->bmFramingInfo = block[30];
            ctrl->bPreferredVersion = block[31];
            ctrl->bMinVersion = block[32];
            ctrl->bMaxVersion = block[33];
        } else {
            ctrl->dwClockFrequency = info.ctrlIf.dwClockFrequency;
        }
        // Cameras that leave dwMaxVideoFrameSize at 0: the frame's buffer size.
        if (ctrl->dwMaxVideoFrameSize == 0) {
            const uvc_frame_desc_t* frame = uvc_find_frame_desc(devh, ctrl->bFormatIndex, ctrl->bFrameIndex);
            if (frame != nullptr) {
                ctrl->dwMaxVideoFrameSize = frame->dwMaxVideoFrameBufferSize;
            }
        }
    }
    return UVC_SUCCESS;
}

extern "C" uvc_error_t uvc_get_stream_ctrl_format_size(uvc_device_handle_t* devh, uvc_stream_ctrl_t* ctrl,
                                                       enum uvc_frame_format cf, int width, int height, int fps)
{
    const device_helper::libuvc006::StreamingInterface* streamIf = internals(devh)->info->streamIfs;
    if (streamIf == nullptr) {
        return UVC_ERROR_INVALID_MODE;
    }
    for (const uvc_format_desc_t* format = streamIf->formatDescs; format != nullptr; format = format->next) {
        if (!formatMatches(cf, format->guidFormat)) {
            continue;
        }
        for (const uvc_frame_desc_t* frame = format->frame_descs; frame != nullptr; frame = frame->next) {
            if (frame->wWidth != width || frame->wHeight != height) {
                continue;
            }
            const std::optional<uint32_t> interval = device_helper::negotiationInterval(*frame, fps);
            if (!interval) {
                continue;
            }
            ctrl->bInterfaceNumber = streamIf->bInterfaceNumber;
            uvc_claim_if(devh, ctrl->bInterfaceNumber);
            // The camera's maxima first, then our choice over them (libuvc's
            // sequence; the probe's answers are what the commit sends).
            const uvc_error_t maxima = uvc_query_stream_ctrl(devh, ctrl, 1, UVC_GET_MAX);
            if (cameraDoesNotAnswer(maxima)) {
                return maxima;
            }
            ctrl->bmHint = 1 << 0;  // keep the frame interval
            ctrl->bFormatIndex = format->bFormatIndex;
            ctrl->bFrameIndex = frame->bFrameIndex;
            ctrl->dwFrameInterval = *interval;
            const uvc_error_t proposed = uvc_query_stream_ctrl(devh, ctrl, 1, UVC_SET_CUR);
            if (proposed != UVC_SUCCESS) {
                return proposed;
            }
            return uvc_query_stream_ctrl(devh, ctrl, 1, UVC_GET_CUR);
        }
    }
    return UVC_ERROR_INVALID_MODE;
}
