#pragma once
// The answer of getSupportedResolutions, built from libuvc's parsed format
// list of a camera's streaming interface (camera input: any list libuvc
// builds from the camera's descriptors).

#include <libuvc/libuvc.h>

#include <string>

namespace device_helper {

// Every frame size of the YUYV (uncompressed) and MJPEG formats in `formats`
// as a JSON array of {"width","height","fps","format","formatName"}, fps from
// the frame's first listed interval (0 for a continuous range or an interval
// of 0). `count` receives the number of entries. Any thread.
std::string supportedResolutionsJson(const uvc_format_desc_t* formats, int& count);

}  // namespace device_helper
