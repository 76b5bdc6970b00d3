#pragma once
// What the streaming layer reads from a camera's descriptors: the UVC version
// (for the length of the commit block), the streaming endpoint, the
// isochronous alternate setting, and the frame format of a negotiated stream.

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace device_helper {

// bcdUVC of the first VideoControl interface's class-specific header, 0 when
// the configuration has none.
uint16_t uvcVersionOf(const libusb_config_descriptor& config);

// Length of the probe/commit block: 26 bytes before UVC 1.1, 34 from 1.1 on,
// 48 from 1.5 on.
size_t streamControlLength(uint16_t bcdUVC);
inline constexpr size_t kLargestStreamControl = 48;

// Encodes the control block little-endian into `out` for a SET_CUR request and
// returns the number of bytes to send. UVC 1.5's fields beyond the 34 bytes of
// UVC 1.1 (encoder settings) are sent as 0.
size_t encodeStreamControl(const uvc_stream_ctrl_t& ctrl, uint16_t bcdUVC, uint8_t (&out)[kLargestStreamControl]);

// The interface with the given bInterfaceNumber, or null.
const libusb_interface* findInterface(const libusb_config_descriptor& config, uint8_t interfaceNumber);

// The class-specific descriptors of a VideoStreaming interface: the extra
// bytes of its first alternate setting, or, when there are none, those of the
// first endpoint of that setting that begin with a class-specific interface
// descriptor (cameras that put them after the bulk endpoint descriptor).
struct DescriptorBytes {
    const unsigned char* bytes = nullptr;
    int length = 0;
};
DescriptorBytes streamingDescriptorsOf(const libusb_interface& interface);

// The video data endpoint named by the VideoStreaming input header of the
// interface's first alternate setting; failing that, the first IN endpoint of
// any alternate setting. Empty when there is none.
std::optional<uint8_t> streamingEndpointOf(const libusb_interface& interface);

// A VideoStreaming interface streams isochronously when it has more than one
// alternate setting (alternate 0 then carries no bandwidth); otherwise bulk.
bool isIsochronous(const libusb_interface& interface);

// Bytes one isochronous endpoint moves per service interval: wBytesPerInterval
// of a SuperSpeed companion, else wMaxPacketSize x transactions per microframe.
size_t isoBytesPerInterval(const libusb_endpoint_descriptor& endpoint);

// Bytes of the largest still image the interface's still image frame
// descriptor lists for the format, at 2 bytes per pixel (the bound cameras
// use for their frame buffers); 0 when it lists none. Stills sent in the video
// stream may be larger than the negotiated video frames.
uint64_t largestStillImageBytes(const libusb_interface& interface, uint8_t formatIndex);

struct UvcIsoAltSetting {
    uint8_t altSetting = 0;
    size_t bytesPerPacket = 0;
};

// The alternate setting with the smallest packet that still covers
// `payloadBytes` (dwMaxPayloadTransferSize) on `endpointAddress`.
std::optional<UvcIsoAltSetting> chooseIsoAltSetting(const libusb_interface& interface, uint8_t endpointAddress,
                                                    uint32_t payloadBytes);

// Packets per isochronous transfer: enough for one frame, at most 32.
int isoPacketsPerTransfer(uint32_t maxVideoFrameSize, size_t bytesPerPacket);

struct UvcFrameShape {
    uvc_frame_format format = UVC_FRAME_FORMAT_UNKNOWN;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t step = 0;  // bytes per row; 0 for compressed formats
    uint32_t maxFrameBufferSize = 0;  // the frame descriptor's dwMaxVideoFrameBufferSize
};

// Format, size and row step of the negotiated format and frame index, from
// libuvc's parsed format list. Empty when the indexes name no frame. The
// format is UVC_FRAME_FORMAT_UNKNOWN for a format this layer cannot name.
std::optional<UvcFrameShape> frameShapeOf(const uvc_format_desc_t* formats, uint8_t formatIndex, uint8_t frameIndex);

}  // namespace device_helper
