#pragma once
// The frame record our streaming layer hands to a libuvc-style frame callback:
// libuvc's own frame record followed by the camera's still-image flag.

#include <libuvc/libuvc.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace device_helper {

struct UvcStreamFrame {
    // Must stay the first member: the callback receives &frame and the flag is
    // reached from that pointer.
    uvc_frame_t frame;
    // 1 when the still-image bit was set in the last header-bearing payload of
    // the frame, else 0.
    uint8_t still;
};

static_assert(std::is_standard_layout_v<UvcStreamFrame>);
static_assert(offsetof(UvcStreamFrame, frame) == 0);

// For a frame delivered by UvcStream only.
inline const UvcStreamFrame* asStreamFrame(const uvc_frame_t* frame)
{
    return reinterpret_cast<const UvcStreamFrame*>(frame);
}

// The still-image flag of a frame delivered by UvcStream.
inline uint8_t stillFlagOf(const uvc_frame_t* frame)
{
    return asStreamFrame(frame)->still;
}

}  // namespace device_helper
