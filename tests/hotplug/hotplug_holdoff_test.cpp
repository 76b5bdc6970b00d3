// The retired-context hold-off follows the real monitor: a camera arrival
// brings the release of retired library contexts forward to 500 ms after it,
// a removal holds it off for 2000 ms, and a device of another vendor changes
// nothing (nor is it logged or reported).

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "hotplug_test_support.h"
#include "uvc_library_context.h"

namespace hotplug_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class RetiredReleaseHoldOffTest : public ovtest::VirtualCameraTest {
protected:
    // Retires a fresh library context, which holds releases off for 2000 ms.
    static Clock::time_point retireContext(device_helper::DeviceHelperServiceImpl& service)
    {
        int error = 0;
        std::unique_ptr<device_helper::UvcLibraryContext> context = device_helper::UvcLibraryContext::create(&error);
        EXPECT_NE(context, nullptr) << "error " << error;
        const Clock::time_point retiredAt = Clock::now();
        service.retireUvcContext(std::move(context));
        return retiredAt;
    }

    static Clock::time_point releaseRetired(HotplugHarness& harness)
    {
        harness.service->releaseRetiredUvcContextsBeforeOpen();
        EXPECT_EQ(harness.log.count("[uvc context cleanup] Released 1 retired contexts before open"), 1u);
        return Clock::now();
    }
};

TEST_F(RetiredReleaseHoldOffTest, ArrivalBringsTheReleaseForwardTo500Milliseconds)
{
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    const Clock::time_point retiredAt = retireContext(*harness.service);

    const Clock::time_point pluggedAt = Clock::now();
    addCamera(cameraSpec(0x5A01, "ARRIVES"));
    ASSERT_TRUE(harness.log.waitFor("USB ARRIVED"));
    const Clock::time_point releasedAt = releaseRetired(harness);

    EXPECT_GE(releasedAt - pluggedAt, milliseconds(500));
    EXPECT_LT(releasedAt - retiredAt, milliseconds(2000));
}

TEST_F(RetiredReleaseHoldOffTest, RemovalHoldsTheReleaseOffFor2000Milliseconds)
{
    const ovtest::CameraHandle camera = addCamera(cameraSpec(0x5A01, "LEAVES"));
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    retireContext(*harness.service);
    std::this_thread::sleep_for(milliseconds(500));

    const Clock::time_point unpluggedAt = Clock::now();
    vcam().remove(camera.name);
    ASSERT_TRUE(harness.log.waitFor("USB REMOVED"));
    const Clock::time_point releasedAt = releaseRetired(harness);

    // Without the removal the release would come 1500 ms after it.
    EXPECT_GE(releasedAt - unpluggedAt, milliseconds(2000));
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

    const Clock::time_point retiredAt = retireContext(*harness.service);
    const ovtest::CameraHandle foreignDevice = addCamera(foreign);
    std::this_thread::sleep_for(milliseconds(1000));
    const Clock::time_point unpluggedAt = Clock::now();
    vcam().remove(foreignDevice.name);
    const Clock::time_point releasedAt = releaseRetired(harness);

    // An arrival would have released at once, a removal not before 2000 ms
    // after the unplug; the retirement alone releases 2000 ms after it.
    EXPECT_GE(releasedAt - retiredAt, milliseconds(2000));
    EXPECT_LT(releasedAt - unpluggedAt, milliseconds(2000));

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
