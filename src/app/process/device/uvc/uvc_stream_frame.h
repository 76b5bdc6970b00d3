#pragma once
// The frame record our streaming layer hands to a libuvc-style frame callback:
// libuvc's own frame record followed by the camera's still-image flag and the
// buffer that holds the frame's bytes.

#include <libuvc/libuvc.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace device_helper {

struct UvcFrameBuffer;

struct UvcStreamFrame {
    // Must stay the first member: the callback receives &frame and the flag is
    // reached from that pointer.
    uvc_frame_t frame;
    // 1 when the still-image bit was set in the last header-bearing payload of
    // the frame, else 0.
    uint8_t still;
    // The buffer behind frame.data (its bytes are frame.data_bytes), or null
    // when the frame does not come from a buffer the callback may take. During
    // the callback it may exchange the buffer for another whose capacity is at
    // least as large, holding no frame (say, one a frame it took before came
    // in): it keeps the frame without copying it, and the streaming layer
    // assembles later frames in the buffer it got. Frame.data then no longer
    // points into the stream's buffers.
    UvcFrameBuffer* buffer;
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

// The buffer a frame delivered by UvcStream may be taken in (see above).
inline UvcFrameBuffer* exchangeableBufferOf(const uvc_frame_t* frame)
{
    return asStreamFrame(frame)->buffer;
}

}  // namespace device_helper
