// The hot-plug monitor against the emulated cameras and the real libudev:
// devices present at start, arrivals, duplicates, start and stop.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "hotplug_test_support.h"

namespace hotplug_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Each test plugs emulated cameras in before or after the monitor starts, then compares log lines
// and callback reports with the CameraSpec used. The service remembers devices by an id made of
// vendor, product and serial, and this memory outlasts a stop, which decides whether a camera
// counts as an arrival or a duplicate. Arrivals after the start are handled on the loop's thread,
// so the tests wait for a line or report before counting.
class HotplugMonitorTest : public ovtest::VirtualCameraTest {};

TEST_F(HotplugMonitorTest, CameraPresentAtStartIsRecordedAndReportedOnlyWhenACallbackIsSet)
{
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "PRESENT1");
    const ovtest::CameraHandle camera = addCamera(spec);

    // The camera stays plugged in for both passes, but each pass has a new harness. With a shared
    // service the second pass would find the id already recorded and log a duplicate instead of an
    // arrival.
    for (const bool callbackSet : {false, true}) {
        SCOPED_TRACE(callbackSet ? "callback set" : "no callback");
        HotplugHarness harness;
        if (callbackSet) {
            harness.service->setCallback(&harness.callback);
        }
        ASSERT_TRUE(harness.service->startHotplugMonitor());

        // The present devices are handled before start returns.
        const auto arrivals = harness.log.linesWith("USB ARRIVED");
        ASSERT_EQ(arrivals.size(), 1u);
        EXPECT_EQ(arrivals[0].message, arrivalLine(spec, camera));
        EXPECT_EQ(arrivals[0].level, spdlog::level::info);
        if (callbackSet) {
            const auto reports = harness.callback.reports();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].serial, "PRESENT1");
            EXPECT_TRUE(reports[0].added);
        } else {
            EXPECT_THAT(harness.callback.reports(), IsEmpty());
        }
    }
}

TEST_F(HotplugMonitorTest, DuplicateArrivalIsLoggedAtDebugLevelOnly)
{
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "TWIN");
    addCamera(spec);
    HotplugHarness harness;
    harness.service->setCallback(&harness.callback);
    // The callback was set before this start, so the first TWIN is reported before start returns
    // and the next check needs no wait.
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    ASSERT_EQ(harness.callback.reports().size(), 1u);

    const std::string duplicate = "[handleUsbDeviceAttached] Skipping duplicate: " + HotplugHarness::idOf(spec);
    // A second device with the same vendor, product and serial has the same id.
    addCamera(spec);
    ASSERT_TRUE(harness.log.waitFor(duplicate));
    // After a restart, the camera found present is a duplicate too.
    harness.service->stopHotplugMonitor();
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    // The count is cumulative: one line from plugging in the second twin, then two from the
    // restart, which finds both twins present, 1 + 2 = 3.
    ASSERT_TRUE(harness.log.waitFor(duplicate, 3));

    for (const LogLine& line : harness.log.linesWith(duplicate)) {
        EXPECT_EQ(line.level, spdlog::level::debug);
    }
    EXPECT_EQ(harness.log.count("USB ARRIVED"), 1u);
    EXPECT_EQ(harness.callback.reports().size(), 1u);
}

TEST_F(HotplugMonitorTest, PluggingInReportsTheArrivalWithTheRegistryStrings)
{
    struct Case {
        const char* name;
        ovtest::CameraSpec spec;
    };
    std::vector<Case> cases = {{"default strings", cameraSpec(0x5A01, "SN-1")},
                               {"no serial", cameraSpec(0x5A02, std::nullopt)},
                               {"quotes, backslash and UTF-8", cameraSpec(0x5A03, "a\"b\\c")},
                               {"no manufacturer or product", cameraSpec(0x5A04, "SN-4")}};
    // The indexes follow the order of the list above: 2 is the quotes and UTF-8 case, 3 the one
    // without manufacturer or product. Inserting a case before them means changing these lines
    // too.
    cases[2].spec.manufacturer = "Maker \"Q\" \\ 工厂";
    cases[2].spec.product = "摄像头 'x'";
    cases[3].spec.manufacturer.reset();
    cases[3].spec.product.reset();

    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ovtest::CameraSpec& spec = cases[i].spec;
        const ovtest::CameraHandle camera = addCamera(spec);
        // Reports pile up over the cases, as the harness is shared: case 0 waits for one report
        // and reads index 0, case 3 waits for four and reads index 3. The product ids differ, so
        // no case is a duplicate of an earlier one.
        ASSERT_TRUE(harness.callback.waitForReports(i + 1));

        const HotplugReport report = harness.callback.reports()[i];
        EXPECT_EQ(report.vid, 0x04FC);
        EXPECT_EQ(report.pid, spec.productId);
        // A string the device lacks is reported as empty, not left out; the same holds for
        // manufacturer and product below.
        EXPECT_EQ(report.serial, spec.serial.value_or(""));
        EXPECT_EQ(report.xuSerial, "");
        EXPECT_EQ(report.manufacturer, spec.manufacturer.value_or(""));
        EXPECT_EQ(report.product, spec.product.value_or(""));
        EXPECT_TRUE(report.added);
        // Counted without a wait, which relies on the arrival being logged before it is reported.
        // The expected line holds the strings unescaped, so the third case must appear as
        // serial='a"b\c'.
        EXPECT_EQ(harness.log.count(arrivalLine(spec, camera)), 1u);
    }
}

TEST_F(HotplugMonitorTest, StartingTwiceRegistersOnceAndStoppingAStoppedMonitorLogsNothing)
{
    HotplugHarness harness;
    EXPECT_TRUE(harness.service->startHotplugMonitor());
    // A start while running also returns true, but the counts below show that it repeats none of
    // the logged steps.
    EXPECT_TRUE(harness.service->startHotplugMonitor());
    EXPECT_EQ(harness.log.count("[startHotplugMonitor] Starting IOKit USB hotplug monitor..."), 1u);
    EXPECT_EQ(harness.log.count("[startHotplugMonitor] IOKit USB hotplug monitor started successfully"), 1u);
    // The worker logs from its own thread.
    ASSERT_TRUE(harness.log.waitFor("[hotplug debounce] Remove debounce worker started"));
    EXPECT_EQ(harness.log.count("[hotplug debounce] Remove debounce worker started"), 1u);

    harness.service->setCallback(&harness.callback);
    const ovtest::CameraSpec first = cameraSpec(0x5A01, "ONCE-1");
    const ovtest::CameraSpec second = cameraSpec(0x5A01, "ONCE-2");
    addCamera(first);
    addCamera(second);
    // Notices come in order: once the second is reported, the first was
    // handled by every registration there is.
    ASSERT_TRUE(harness.callback.waitForReports(2));
    EXPECT_EQ(harness.log.count("USB ARRIVED VID:04fc PID:5a01"), 2u);
    const auto reports = harness.callback.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].serial, "ONCE-1");
    EXPECT_EQ(reports[1].serial, "ONCE-2");

    harness.service->stopHotplugMonitor();
    EXPECT_EQ(harness.log.count("[stopHotplugMonitor] IOKit USB hotplug monitor stopped"), 1u);
    EXPECT_EQ(harness.log.count("[hotplug debounce] Remove debounce worker stopped"), 1u);
    // Comparing the total number of lines catches output of any kind from the second stop, and
    // later from the camera added while stopped.
    const size_t linesAfterStop = harness.log.size();
    harness.service->stopHotplugMonitor();
    EXPECT_EQ(harness.log.size(), linesAfterStop);

    // Nothing is handled while stopped: a camera plugged in meanwhile is new
    // to the next start.
    const ovtest::CameraSpec third = cameraSpec(0x5A01, "ONCE-3");
    const ovtest::CameraHandle thirdCamera = addCamera(third);
    EXPECT_EQ(harness.log.size(), linesAfterStop);
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    EXPECT_EQ(harness.log.count(arrivalLine(third, thirdCamera)), 1u);
    // ONCE-1 and ONCE-2 are still plugged in at the restart and give one duplicate each. A second
    // registration handling their first arrivals again would have raised this above 2.
    EXPECT_EQ(harness.log.count("Skipping duplicate"), 2u);
}

TEST_F(HotplugMonitorTest, RemovalIsNamedByWhatTheArrivalReportedOnceSysfsIsGone)
{
    const ovtest::CameraSpec present = cameraSpec(0x5A01, "AT-START");
    const ovtest::CameraSpec plugged = cameraSpec(0x5A02, "LATER");
    const ovtest::CameraHandle presentCamera = addCamera(present);
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    const ovtest::CameraHandle pluggedCamera = addCamera(plugged);
    // The arrival must be recorded before the device goes, because the removal takes its serial
    // from that record.
    ASSERT_TRUE(harness.log.waitFor("USB ARRIVED VID:04fc PID:5a02"));

    // The loop is kept busy until both devices have left sysfs, so their
    // removal notices are read with no attribute left to read.
    {
        std::promise<void> removed;
        // share() yields a copyable future, so the lambda holding it can be copied too.
        harness.loop.loop().post([done = removed.get_future().share()] { done.wait(); });
        // The promise is fulfilled on leaving the scope, even if a removal throws; otherwise the
        // loop would stay blocked. It is declared after the promise and so destroyed first, while
        // the promise is still alive.
        struct Release {
            std::promise<void>& promise;
            ~Release() { promise.set_value(); }
        } release{removed};
        vcam().remove(presentCamera.name);
        vcam().remove(pluggedCamera.name);
    }

    ASSERT_TRUE(harness.log.waitForLine("[handleUsbDeviceRemoved] USB REMOVED VID:04fc PID:5a01 serial='AT-START'"));
    ASSERT_TRUE(harness.log.waitForLine("[handleUsbDeviceRemoved] USB REMOVED VID:04fc PID:5a02 serial='LATER'"));
    // The queue line follows the removal line from the same handler.
    ASSERT_TRUE(harness.log.waitFor("Queued USB removal for 04fc:5a02:LATER"));
    EXPECT_EQ(harness.log.count("Queued USB removal for 04fc:5a01:AT-START"), 1u);
    EXPECT_EQ(harness.log.count("Queued USB removal for 04fc:5a02:LATER"), 1u);
}

}  // namespace
}  // namespace hotplug_test
