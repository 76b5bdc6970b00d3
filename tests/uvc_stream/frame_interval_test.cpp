// The frame interval our libuvc negotiation proposes for a frame descriptor,
// over listed intervals and continuous ranges, including descriptors that no
// camera should send.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/process/device/libuvc/libuvc_frame_interval.h"

namespace device_helper {
namespace {

// Feeds hand-filled frame descriptors and a frame rate to negotiationInterval and compares the
// interval it returns, in units of 100 ns, so that 30 fps is 10000000 / 30 = 333333. Descriptors
// built by range() keep a null interval list and go through the minimum, maximum and step fields;
// the second test points the list at a local vector ended by 0. No device or stream is opened, as
// the function needs only the descriptor and the rate.
uvc_frame_desc_t range(uint32_t min, uint32_t max, uint32_t step, uint32_t defaultInterval)
{
    uvc_frame_desc_t frame{};
    frame.dwMinFrameInterval = min;
    frame.dwMaxFrameInterval = max;
    frame.dwFrameIntervalStep = step;
    frame.dwDefaultFrameInterval = defaultInterval;
    return frame;
}

TEST(FrameInterval, ContinuousRangesTakeTheDefaultOrTheNearestStepAndNeverDivideByZero)
{
    struct Case {
        const char* name;
        uvc_frame_desc_t frame;
        int fps;
        uint32_t interval;
    };
    // With a step, results lie on minimum + n * step. 20 fps asks for 500000, which is 166667
    // above the minimum and just over half a step, so it goes up to 666666. A maximum of 1000000
    // leaves room for two steps only, hence 999999. At 20000000 fps the integer division gives 0,
    // which is brought up to the minimum.
    const Case cases[] = {
        {"rate 0: the default", range(333333, 1333332, 333333, 666666), 0, 666666},
        {"negative rate: the default", range(333333, 1333332, 333333, 666666), -1, 666666},
        {"default off the steps is brought onto them", range(333333, 1333332, 333333, 700000), 0, 666666},
        {"no default: the minimum", range(333333, 1333332, 333333, 0), 0, 333333},
        {"15 fps", range(333333, 1333332, 333333, 666666), 15, 666666},
        {"between steps: the nearer", range(333333, 1333332, 333333, 666666), 20, 666666},
        {"faster than the range: the minimum", range(333333, 1333332, 333333, 666666), 120, 333333},
        {"rate beyond 10^7: the minimum", range(333333, 1333332, 333333, 666666), 20000000, 333333},
        {"slower than the range: the last step", range(333333, 1333332, 333333, 666666), 1, 1333332},
        {"maximum past the last step", range(333333, 1000000, 333333, 666666), 1, 999999},
        {"step 0: any interval in the range", range(100000, 2000000, 0, 400000), 3, 2000000},
        {"step 0, in range", range(100000, 2000000, 0, 400000), 7, 1428571},
        {"maximum below the minimum: the minimum", range(500000, 100000, 1000, 0), 30, 500000},
        {"minimum 0: the default as it is", range(0, 0, 0, 333333), 30, 333333},
        {"all 0", range(0, 0, 0, 0), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(negotiationInterval(c.frame, c.fps), std::optional<uint32_t>(c.interval)) << c.name;
    }
}

TEST(FrameInterval, ListedIntervalsTakeTheFirstForRateZeroOrAnExactRate)
{
    // The 0 ends the list, and the order matters: the first entry is deliberately not the default,
    // so rate 0 shows which of the two is taken.
    std::vector<uint32_t> intervals = {666666, 333333, 1000000, 0};
    uvc_frame_desc_t frame{};
    frame.intervals = intervals.data();
    frame.dwDefaultFrameInterval = 333333;
    EXPECT_EQ(negotiationInterval(frame, 0), 666666u) << "the first listed, not the default";
    EXPECT_EQ(negotiationInterval(frame, 30), 333333u);
    EXPECT_EQ(negotiationInterval(frame, 10), 1000000u);
    // 25 fps would be 400000, which is not listed; unlike a range, a list is not rounded to a
    // neighbour.
    EXPECT_EQ(negotiationInterval(frame, 25), std::nullopt) << "not offered at that rate";

    // An empty list (first interval 0): the default.
    std::vector<uint32_t> empty = {0};
    frame.intervals = empty.data();
    EXPECT_EQ(negotiationInterval(frame, 0), 333333u);
    EXPECT_EQ(negotiationInterval(frame, 30), 333333u);
}

}  // namespace
}  // namespace device_helper
