// The answer of getSupportedResolutions: every frame size of an open camera's
// YUYV and MJPEG formats, with the frame rate of its first listed interval.

#include "device_resolutions.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace device_helper {

namespace {

// UVC frame intervals are in units of 100 ns.
constexpr double kIntervalUnitsPerSecond = 10000000.0;

// Frames per second of a frame descriptor's first discrete interval, rounded
// to the nearest integer; 0 for a continuous range or a first interval of 0.
int framesPerSecond(const uvc_frame_desc_t& frame)
{
    if (frame.intervals == nullptr || frame.intervals[0] == 0) {
        return 0;
    }
    return static_cast<int>(kIntervalUnitsPerSecond / frame.intervals[0] + 0.5);
}

}  // namespace

std::string supportedResolutionsJson(const uvc_format_desc_t* formats, int& count)
{
    std::string json = "[";
    bool first = true;
    count = 0;
    for (const uvc_format_desc_t* format = formats; format != nullptr; format = format->next) {
        int formatCode = 0;
        const char* formatName = nullptr;
        switch (format->bDescriptorSubtype) {
        case UVC_VS_FORMAT_UNCOMPRESSED:
            formatCode = UVC_FRAME_FORMAT_YUYV;
            formatName = "YUYV";
            break;
        case UVC_VS_FORMAT_MJPEG:
            formatCode = UVC_FRAME_FORMAT_MJPEG;
            formatName = "MJPEG";
            break;
        default:
            continue;
        }
        for (const uvc_frame_desc_t* frame = format->frame_descs; frame != nullptr; frame = frame->next) {
            if (!first) {
                json += ',';
            }
            fmt::format_to(std::back_inserter(json),
                           R"({{"width":{},"height":{},"fps":{},"format":{},"formatName":"{}"}})", frame->wWidth,
                           frame->wHeight, framesPerSecond(*frame), formatCode, formatName);
            first = false;
            ++count;
        }
    }
    json += ']';

    return json;
}

}  // namespace device_helper
