// A camera's configuration descriptor set, as the camera sends it, into
// everything the daemon reads from it: libuvc's descriptor scan with our
// VideoControl parse (the one uvc_open runs), the streaming layer's
// descriptor queries, the frame shapes of the parsed formats and the
// resolutions answer (which must stay one JSON array of five-member objects).
//
// The daemon receives the descriptors from libusb, which cuts the bytes into
// its records; libusb offers no call that does this for bytes in memory, so
// descriptor_set.h does it here with libusb's rules (see there).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/process/device/libuvc/libuvc_0_0_6_internals.h"
#include "app/process/device/session/device_resolutions.h"
#include "app/process/device/uvc/uvc_stream_descriptors.h"
#include "descriptor_set.h"

extern "C" uvc_error_t uvc_parse_vc(uvc_device_t* dev, device_helper::libuvc006::DeviceInfo* info,
                                    const unsigned char* block, size_t blockSize);
extern "C" void uvc_free_device_info(device_helper::libuvc006::DeviceInfo* info);

namespace {

using namespace device_helper;

void checkResolutions(const uvc_format_desc_t* formats)
{
    int count = -1;
    const std::string text = supportedResolutionsJson(formats, count);
    const nlohmann::json json = nlohmann::json::parse(text);  // throws (fails) when not JSON
    if (!json.is_array() || static_cast<int>(json.size()) != count)
        std::abort();
    for (const auto& entry : json) {
        if (!entry.is_object() || entry.size() != 5 || !entry.at("width").is_number_unsigned() ||
            !entry.at("fps").is_number_integer() || entry.at("fps").get<int>() < 0)
            std::abort();
    }
    for (const uvc_format_desc_t* format = formats; format; format = format->next) {
        for (const uvc_frame_desc_t* frame = format->frame_descs; frame; frame = frame->next) {
            const auto shape = frameShapeOf(formats, format->bFormatIndex, frame->bFrameIndex);
            if (!shape)
                std::abort();  // a listed frame is always found
        }
    }
}

void queryStreamingLayer(const libusb_config_descriptor& config, uint32_t payloadBytes)
{
    uvc_stream_ctrl_t ctrl{};
    uint8_t block[kLargestStreamControl];
    const uint16_t version = uvcVersionOf(config);
    if (encodeStreamControl(ctrl, version, block) != streamControlLength(version))
        std::abort();
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        if (findInterface(config, interface.altsetting[0].bInterfaceNumber) == nullptr)
            std::abort();
        (void)streamingDescriptorsOf(interface);
        for (int format = 0; format < 4; ++format)
            (void)largestStillImageBytes(interface, static_cast<uint8_t>(format));
        const auto endpoint = streamingEndpointOf(interface);
        if (!endpoint || !isIsochronous(interface))
            continue;
        if (const auto alt = chooseIsoAltSetting(interface, *endpoint, payloadBytes)) {
            const int packets = isoPacketsPerTransfer(payloadBytes, alt->bytesPerPacket);
            if (alt->bytesPerPacket < payloadBytes || packets < 1 || packets > 32)
                std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzsupport::DescriptorSet set(data, size);
    const libusb_config_descriptor* config = set.config();
    if (config == nullptr)
        return 0;  // libusb refuses the set: the daemon never sees it
    queryStreamingLayer(*config, size > 0 ? data[size - 1] * 97u : 0);

    // libuvc's uvc_scan_control (which also reads the device descriptor, so
    // it needs a device) finds the first VideoControl interface and hands
    // each descriptor of it to uvc_parse_vc, ours; these are the same calls.
    auto* info = static_cast<libuvc006::DeviceInfo*>(std::calloc(1, sizeof(libuvc006::DeviceInfo)));
    info->config = const_cast<libusb_config_descriptor*>(config);
    if (const libusb_interface_descriptor* control = set.videoControlInterface()) {
        const unsigned char* block = control->extra;
        size_t left = static_cast<size_t>(control->extra_length);
        uvc_error_t result = UVC_SUCCESS;
        while (left >= 3 && result == UVC_SUCCESS) {
            const size_t blockSize = block[0];  // libusb: at least 2, never beyond the rest
            result = uvc_parse_vc(nullptr, info, block, blockSize);
            block += blockSize;
            left -= blockSize;
        }
        if (result == UVC_SUCCESS) {
            for (const libuvc006::StreamingInterface* stream = info->streamIfs; stream; stream = stream->next)
                checkResolutions(stream->formatDescs);
        }
    }
    info->config = nullptr;  // the set's, not libusb's
    uvc_free_device_info(info);
    return 0;
}
