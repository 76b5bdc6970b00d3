// The retired-context hold-off follows the real monitor: a camera arrival
// brings the release of retired library contexts forward to 500 ms after it,
// a removal holds it off for 2000 ms, and a device of another vendor changes
// nothing (nor is it logged or reported). The service's clock is the
// harness's manual one: a release is due at an exact instant on it.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/process/device/uvc/uvc_library_context.h"
#include "fixture/virtual_camera_test.h"
#include "hotplug_test_support.h"

namespace hotplug_test {
namespace {

using TimePoint = ManualDebounceClock::TimePoint;

constexpr const char* kReleased = "[uvc context cleanup] Released 1 retired contexts before open";

class RetiredReleaseHoldOffTest : public ovtest::VirtualCameraTest {
protected:
    // The release an open runs first, on a thread of its own. Whatever a test
    // asserts, the clock ends past every hold-off when this goes, so that the
    // release returns.
    class ReleaseInFlight {
    public:
        explicit ReleaseInFlight(HotplugHarness& harness)
            : clock_(*harness.clock), release_(std::async(std::launch::async, [&harness] {
                  harness.service->releaseRetiredUvcContextsBeforeOpen();
              }))
        {
        }
        ~ReleaseInFlight()
        {
            clock_.advance(std::chrono::hours(1));
            release_.wait();
        }
        ReleaseInFlight(const ReleaseInFlight&) = delete;
        ReleaseInFlight& operator=(const ReleaseInFlight&) = delete;

        bool returned(std::chrono::milliseconds within) const
        {
            return release_.wait_for(within) == std::future_status::ready;
        }

    private:
        ManualDebounceClock& clock_;
        std::future<void> release_;
    };

    // Retires a fresh library context, which holds releases off for 2000 ms;
    // returns when that was on the harness's clock.
    static TimePoint retireContext(HotplugHarness& harness)
    {
        int error = 0;
        std::unique_ptr<device_helper::UvcLibraryContext> context = device_helper::UvcLibraryContext::create(&error);
        EXPECT_NE(context, nullptr) << "error " << error;
        const TimePoint retiredAt = harness.clock->now();
        harness.service->retireUvcContext(std::move(context));
        return retiredAt;
    }

    // Runs the release an open runs first, on a thread of its own, and checks
    // that it waits for exactly `due`: not released 1 ms before, released at it.
    static void expectReleaseAt(HotplugHarness& harness, TimePoint due)
    {
        ManualDebounceClock& clock = *harness.clock;
        const ReleaseInFlight release(harness);

        ASSERT_TRUE(clock.waitForWaits(due)) << "the release does not wait for the expected instant";
        clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(due - clock.now()) - 1ms);
        ASSERT_TRUE(clock.waitForWaits(due, 2));
        EXPECT_FALSE(release.returned(0s));
        EXPECT_EQ(harness.log.count(kReleased), 0u) << "released 1 ms early";

        clock.advance(1ms);
        ASSERT_TRUE(release.returned(kWaitTimeout));
        EXPECT_EQ(harness.log.count(kReleased), 1u);
    }
};

TEST_F(RetiredReleaseHoldOffTest, ArrivalBringsTheReleaseForwardTo500Milliseconds)
{
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    const TimePoint retiredAt = retireContext(harness);

    addCamera(cameraSpec(0x5A01, "ARRIVES"));  // at retiredAt on the clock
    ASSERT_TRUE(harness.log.waitFor("USB ARRIVED"));
    expectReleaseAt(harness, retiredAt + 500ms);
}

TEST_F(RetiredReleaseHoldOffTest, RemovalHoldsTheReleaseOffFor2000Milliseconds)
{
    const ovtest::CameraHandle camera = addCamera(cameraSpec(0x5A01, "LEAVES"));
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    ASSERT_TRUE(harness.log.waitFor("USB ARRIVED"));  // the camera found at start, before the retirement
    const TimePoint retiredAt = retireContext(harness);
    harness.clock->advance(500ms);

    vcam().remove(camera.name);
    ASSERT_TRUE(harness.log.waitFor("USB REMOVED"));
    // Without the removal the release would be due 1500 ms after it.
    expectReleaseAt(harness, retiredAt + 500ms + 2000ms);
}

// Arrivals every 400 ms (a camera that keeps coming back, a client that
// keeps restarting the monitor) would hold the release off for good, and the
// waiting open until its watchdog ended the daemon. The wait ends 4000 ms
// after it began, without a release; the context stays retired, and the
// first open after a quiet spell releases it.
TEST_F(RetiredReleaseHoldOffTest, AHoldOffThatKeepsMovingEndsTheWaitAfterFourSecondsWithoutARelease)
{
    HotplugHarness harness;
    ManualDebounceClock& clock = *harness.clock;
    const TimePoint start = retireContext(harness);
    harness.service->noteUvcHotplugEvent(/*arrived=*/true);
    const ReleaseInFlight release(harness);

    const TimePoint giveUpAt = start + 4000ms;
    ASSERT_TRUE(clock.waitForWaits(start + 500ms));
    for (int step = 1; step <= 9; ++step) {
        clock.advance(400ms);
        harness.service->noteUvcHotplugEvent(/*arrived=*/true);
        ASSERT_TRUE(clock.waitForWaits(std::min(clock.now() + 500ms, giveUpAt))) << "step " << step;
    }
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - clock.now()) - 1ms);
    ASSERT_TRUE(clock.waitForWaits(giveUpAt, 2));
    EXPECT_FALSE(release.returned(0s)) << "gave up early";

    clock.advance(1ms);
    ASSERT_TRUE(release.returned(kWaitTimeout));
    EXPECT_EQ(harness.log.count("[uvc context cleanup] Hold-off kept moving for 4000ms; opening with 1 contexts "
                                "still retired"),
              1u);
    EXPECT_EQ(harness.log.count(kReleased), 0u);

    // Quiet since the last arrival (due at giveUpAt + 100 ms): released at once.
    clock.advance(100ms);
    harness.service->releaseRetiredUvcContextsBeforeOpen();
    EXPECT_EQ(harness.log.count(kReleased), 1u);
}

TEST_F(RetiredReleaseHoldOffTest, ForeignVendorDeviceLeavesNoTrace)
{
    ovtest::CameraSpec foreign = cameraSpec(0x0001, "FOREIGN");
    foreign.vendorId = 0x1234;
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);
    ASSERT_TRUE(harness.log.waitFor("[hotplug debounce] Remove debounce worker started"));
    const size_t linesAtStart = harness.log.size();

    const TimePoint retiredAt = retireContext(harness);
    const ovtest::CameraHandle foreignDevice = addCamera(foreign);
    harness.handleWaitingNotices();
    harness.clock->advance(1000ms);
    vcam().remove(foreignDevice.name);
    harness.handleWaitingNotices();

    // An arrival would have made the release due at once, a removal at
    // retiredAt + 3000 ms; the retirement alone makes it due at + 2000 ms.
    expectReleaseAt(harness, retiredAt + 2000ms);

    // Notices come in order: once a camera plugged in after it is reported,
    // the foreign device's notices have been handled.
    const ovtest::CameraSpec witness = cameraSpec(0x5A01, "WITNESS");
    addCamera(witness);
    ASSERT_TRUE(harness.callback.waitForReports(1));
    EXPECT_EQ(harness.callback.reports()[0].serial, "WITNESS");
    const auto lines = harness.log.lines();
    for (size_t i = linesAtStart; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i].text, testing::AnyOf(testing::HasSubstr("Released 1 retired contexts"),
                                                  testing::HasSubstr("WITNESS")));
    }
}

}  // namespace
}  // namespace hotplug_test
