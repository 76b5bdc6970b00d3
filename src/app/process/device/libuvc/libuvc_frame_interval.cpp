/*
 * Chooses a frame interval in two ways: a descriptor with an interval list is searched for a
 * matching rate, and one without is treated as a range, where the wanted interval is clamped and
 * rounded to a step.
 */
#include "libuvc_frame_interval.h"

#include <algorithm>

namespace device_helper {

namespace {

constexpr uint32_t kUnitsPerSecond = 10000000;

uint32_t admissibleInRange(const uvc_frame_desc_t& frame, uint32_t wanted)
{
    const uint32_t minimum = frame.dwMinFrameInterval;
    // Raised to the minimum if below it, since std::clamp requires ordered bounds.
    const uint32_t maximum = std::max(frame.dwMaxFrameInterval, minimum);
    if (minimum == 0) {
        return frame.dwDefaultFrameInterval;
    }
    const uint32_t clamped = std::clamp(wanted, minimum, maximum);
    const uint32_t step = frame.dwFrameIntervalStep;
    if (step == 0) {
        return clamped;
    }
    // The nearest step; a step past the maximum goes back one.
    const uint64_t steps = (static_cast<uint64_t>(clamped - minimum) + step / 2) / step;
    uint64_t interval = minimum + steps * step;
    // Rounding up can overshoot by at most half a step, so one step back suffices: range 100 to
    // 190, step 50, wanted 190 gives 200, then 150.
    if (interval > maximum) {
        interval -= step;
    }
    return static_cast<uint32_t>(interval);
}

}  // namespace

std::optional<uint32_t> negotiationInterval(const uvc_frame_desc_t& frame, int fps)
{
    if (frame.intervals != nullptr) {
        if (frame.intervals[0] == 0) {
            return frame.dwDefaultFrameInterval;
        }
        if (fps <= 0) {
            return frame.intervals[0];
        }
        for (const uint32_t* interval = frame.intervals; *interval != 0; ++interval) {
            // Integer division drops the fraction: 1333333 (7.5 fps) matches a request for 7.
            if (kUnitsPerSecond / *interval == static_cast<uint32_t>(fps)) {
                return *interval;
            }
        }
        return std::nullopt;
    }
    if (fps <= 0) {
        const uint32_t preferred =
            frame.dwDefaultFrameInterval != 0 ? frame.dwDefaultFrameInterval : frame.dwMinFrameInterval;
        return admissibleInRange(frame, preferred);
    }
    // Above 10,000,000 fps the quotient is 0, which the clamp lifts to the minimum.
    return admissibleInRange(frame, kUnitsPerSecond / static_cast<uint32_t>(fps));
}

}  // namespace device_helper
