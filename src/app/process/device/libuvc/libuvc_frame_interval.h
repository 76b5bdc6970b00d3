#pragma once

// The frame interval a stream negotiation proposes for one frame descriptor.

#include <libuvc/libuvc.h>

#include <cstdint>
#include <optional>

namespace device_helper {

// For `fps` frames per second (0: no preference):
// - listed intervals: fps 0 takes the first listed interval; otherwise the
//   first interval whose whole frames per second equal fps, or none when no
//   interval does (the frame is not offered at that rate). A list that is
//   empty (a first interval of 0) takes the default interval;
// - a continuous range (bFrameIntervalType 0): fps 0 takes the default
//   interval, any other rate the interval nearest to 10,000,000 / fps; both
//   are brought into [dwMinFrameInterval, dwMaxFrameInterval] and onto the
//   range's steps. A range without a valid minimum gives the default
//   interval unchanged.
// Never divides by zero.
std::optional<uint32_t> negotiationInterval(const uvc_frame_desc_t& frame, int fps);

}  // namespace device_helper
