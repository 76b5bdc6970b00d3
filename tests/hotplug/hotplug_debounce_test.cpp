// The removal debounce against the emulated cameras and the real libudev.
// Most tests move the debounce clock by hand; one runs on the steady clock.

#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "hotplug_test_support.h"

namespace hotplug_test {
namespace {

using testing::IsEmpty;

// The 3000ms in the text is the delay that the tests below step the clock by, so a changed delay
// has to be changed here and in their timelines.
std::string queuedLine(const std::string& id)
{
    return "[hotplug debounce] Queued USB removal for " + id + ", delay=3000ms";
}
std::string confirmedLine(const std::string& id)
{
    return "[hotplug debounce] Confirmed USB removal for " + id;
}
std::string ignoredLine(const std::string& id)
{
    return "[hotplug debounce] Ignored transient USB removal for " + id + "; device is still attached";
}

// Keeps the order in which the reports came and drops arrivals, so tests can compare the order of
// removals directly.
std::vector<std::string> removedSerials(const RecordingCallback& callback)
{
    std::vector<std::string> serials;
    for (const HotplugReport& report : callback.reports()) {
        if (!report.added) {
            serials.push_back(report.serial);
        }
    }
    return serials;
}

class HotplugDebounceTest : public ovtest::VirtualCameraTest {};

// Timeline on the manual clock: removal queued at 0 ms and due at 3000 ms, camera back at 1000 ms,
// clock moved on to 11000 ms. The return has to cancel the removal, leaving neither a report nor a
// closed session.
TEST_F(HotplugDebounceTest, OutAndBackWithinTheDelayReportsNothing)
{
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "BOUNCE");
    const std::string id = HotplugHarness::idOf(spec);
    const ovtest::CameraHandle camera = addCamera(spec);
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    // The callback is set after the monitor has started with the camera already plugged in, so the
    // camera's first appearance is not among the reports counted below.
    harness.service->setCallback(&harness.callback);
    ASSERT_EQ(harness.service->openDevice(spec.vendorId, spec.productId, *spec.serial), id);

    vcam().remove(camera.name);
    // The clock may move only once the removal is queued. Advancing earlier would start the delay
    // from a later time and shift the due time.
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(id)));
    harness.clock->advance(std::chrono::milliseconds(1000));
    addCamera(spec);
    ASSERT_TRUE(harness.log.waitFor("[hotplug debounce] Cancelled pending USB removal for " + id));
    ASSERT_TRUE(harness.log.waitFor("[handleUsbDeviceAttached] Skipping duplicate: " + id));
    harness.clock->advance(std::chrono::seconds(10));

    // A later removal of another camera is confirmed: the worker has been
    // past the first removal's due time by then.
    const ovtest::CameraSpec witness = cameraSpec(0x5A02, "WITNESS");
    const ovtest::CameraHandle witnessCamera = addCamera(witness);
    // The first report is the arrival of the witness and the second its removal, which is why two
    // reports are expected at the end, both with its serial.
    ASSERT_TRUE(harness.callback.waitForReports(1));
    vcam().remove(witnessCamera.name);
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(HotplugHarness::idOf(witness))));
    harness.clock->advance(std::chrono::milliseconds(3000));
    ASSERT_TRUE(harness.log.waitForLine(confirmedLine(HotplugHarness::idOf(witness))));

    // These zero counts mean something only after the witness is confirmed; checked earlier, they
    // could pass just because the worker had not run yet.
    EXPECT_EQ(harness.log.countLine(confirmedLine(id)), 0u);
    EXPECT_EQ(harness.log.countLine(ignoredLine(id)), 0u);
    ASSERT_TRUE(harness.callback.waitForReports(2));
    const auto reports = harness.callback.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].serial, "WITNESS");
    EXPECT_EQ(reports[1].serial, "WITNESS");
    EXPECT_TRUE(harness.service->getSession(id));
}

TEST_F(HotplugDebounceTest, ConfirmedRemovalClosesTheSessionBeforeTheClientHearsOfIt)
{
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "OPENED");
    const std::string id = HotplugHarness::idOf(spec);
    const ovtest::CameraHandle camera = addCamera(spec);
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);
    ASSERT_EQ(harness.service->openDevice(spec.vendorId, spec.productId, *spec.serial), id);
    ASSERT_TRUE(harness.service->getSession(id));

    // Starts as true so that the test fails if the callback never stores a value.
    std::atomic<bool> sessionOpenAtReport{true};
    // Looks the session up from inside the report, which catches the order of closing and
    // reporting; a check after the wait could not tell which came first.
    harness.callback.onEachReport([&harness, &id, &sessionOpenAtReport](const HotplugReport&) {
        sessionOpenAtReport = static_cast<bool>(harness.service->getSession(id));
    });
    vcam().remove(camera.name);
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(id)));
    harness.clock->advance(std::chrono::milliseconds(3000));
    ASSERT_TRUE(harness.callback.waitForReports(1));

    EXPECT_FALSE(sessionOpenAtReport);
    EXPECT_FALSE(harness.service->getSession(id));
    EXPECT_EQ(harness.log.countLine(confirmedLine(id)), 1u);
    EXPECT_FALSE(harness.callback.reports()[0].added);
}

TEST_F(HotplugDebounceTest, RemovalIsConfirmedThreeSecondsAfterTheNoticeOnTheSteadyClock)
{
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "GONE");
    const std::string id = HotplugHarness::idOf(spec);
    const ovtest::CameraHandle camera = addCamera(spec);
    HotplugHarness harness(HotplugHarness::ClockKind::Steady);
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);

    // Taken before the unplugging, so the measured time includes the whole delay and the lower
    // bound holds however late the notice arrives.
    const auto removedAt = std::chrono::steady_clock::now();
    vcam().remove(camera.name);
    ASSERT_TRUE(harness.log.waitFor("[handleUsbDeviceRemoved] USB REMOVED VID:04fc PID:5a01 serial='GONE'"));
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(id)));
    ASSERT_TRUE(harness.callback.waitForReports(1));
    const auto reportedAfter = std::chrono::steady_clock::now() - removedAt;

    // Queued after the removal began, due 3000 ms after queuing.
    EXPECT_GE(reportedAfter, std::chrono::milliseconds(3000));
    // The upper bound leaves room for the notice to arrive and the threads to be scheduled, on top
    // of the 3000 ms.
    EXPECT_LT(reportedAfter, std::chrono::milliseconds(3000) + kWaitTimeout);
    EXPECT_EQ(harness.log.countLine(confirmedLine(id)), 1u);
    const HotplugReport report = harness.callback.reports()[0];
    EXPECT_EQ(report.vid, 0x04FC);
    EXPECT_EQ(report.pid, 0x5A01);
    EXPECT_EQ(report.serial, "GONE");
    // A removal report carries the vendor, product and serial; the other texts are expected to be
    // empty.
    EXPECT_EQ(report.xuSerial, "");
    EXPECT_EQ(report.manufacturer, "");
    EXPECT_EQ(report.product, "");
    EXPECT_FALSE(report.added);
}

// When the delay ends, the removal is dropped if a device that matches is still attached. Vendor
// and product must agree; a removed camera without a serial matches any serial, while one with a
// serial is not matched by a different one.
TEST_F(HotplugDebounceTest, RemovalIsIgnoredWhileAMatchingDeviceIsStillAttached)
{
    struct Case {
        const char* name;
        ovtest::CameraSpec removed;
        ovtest::CameraSpec remaining;
        bool ignored;
    };
    const Case cases[] = {
        {"no serial, same vendor and product", cameraSpec(0x5B01, std::nullopt), cameraSpec(0x5B01, std::nullopt),
         true},
        {"no serial matches any serial", cameraSpec(0x5B02, std::nullopt), cameraSpec(0x5B02, "OTHER"), true},
        {"another serial", cameraSpec(0x5B03, "MINE"), cameraSpec(0x5B03, "OTHER"), false},
        {"another product", cameraSpec(0x5B04, "MINE"), cameraSpec(0x5B05, "MINE"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = HotplugHarness::idOf(c.removed);
        const ovtest::CameraHandle removed = addCamera(c.removed);
        addCamera(c.remaining);
        {
            // Each case gets its own harness, so log counts and reports start from zero. Both
            // cameras are plugged in before the monitor starts, which keeps their arrivals out of
            // the reports.
            HotplugHarness harness;
            ASSERT_TRUE(harness.service->startHotplugMonitor());
            harness.service->setCallback(&harness.callback);

            vcam().remove(removed.name);
            ASSERT_TRUE(harness.log.waitForLine(queuedLine(id)));
            harness.clock->advance(std::chrono::milliseconds(3000));
            ASSERT_TRUE(harness.log.waitForLine(c.ignored ? ignoredLine(id) : confirmedLine(id)));

            if (c.ignored) {
                EXPECT_EQ(harness.log.countLine(confirmedLine(id)), 0u);
                EXPECT_THAT(harness.callback.reports(), IsEmpty());
                // The id stays attached: the device's return is a duplicate.
                const std::string duplicate = "[handleUsbDeviceAttached] Skipping duplicate: " + id;
                // The line may already be in the log: in the first case both cameras have the same
                // id, so the second can be logged as a duplicate at startup. Waiting for one more
                // than the current count singles out the return below.
                const size_t duplicates = harness.log.countLine(duplicate);
                addCamera(c.removed);
                ASSERT_TRUE(harness.log.waitForLine(duplicate, duplicates + 1));
                EXPECT_THAT(harness.callback.reports(), IsEmpty());
            } else {
                EXPECT_EQ(harness.log.countLine(ignoredLine(id)), 0u);
                ASSERT_TRUE(harness.callback.waitForReports(1));
                // Both confirmed cases remove a camera with the serial MINE, so one expected value
                // serves them.
                EXPECT_EQ(removedSerials(harness.callback), std::vector<std::string>{"MINE"});
            }
            // Monitoring ends before the leftover cameras are unplugged, so the cleanup is not
            // taken for removals under test.
            harness.service->stopHotplugMonitor();
        }
        // Unplugs whatever is left, including a camera added back in an ignored case, so that it
        // cannot match a removal in the next case.
        for (const std::string& name : vcam().cameras()) {
            vcam().remove(name);
        }
    }
}

TEST_F(HotplugDebounceTest, RemovalsAreConfirmedInDueTimeOrderThenIdOrder)
{
    const ovtest::CameraSpec a = cameraSpec(0x5A01, "A");
    const ovtest::CameraSpec b = cameraSpec(0x5A01, "B");
    const ovtest::CameraSpec c = cameraSpec(0x5A01, "C");
    const ovtest::CameraSpec d = cameraSpec(0x5A01, "D");
    const ovtest::CameraHandle cameraA = addCamera(a);
    const ovtest::CameraHandle cameraB = addCamera(b);
    const ovtest::CameraHandle cameraC = addCamera(c);
    const ovtest::CameraHandle cameraD = addCamera(d);
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);

    // B is due 100 ms before A: the earlier due time goes first.
    vcam().remove(cameraB.name);
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(HotplugHarness::idOf(b))));
    harness.clock->advance(std::chrono::milliseconds(100));
    vcam().remove(cameraA.name);
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(HotplugHarness::idOf(a))));
    // The clock jumps from 100 to 3100 ms, past B's due time of 3000 and exactly onto A's of 3100.
    // Both are due in the same step, so the order must come from the queue and not from separate
    // advances.
    harness.clock->advance(std::chrono::milliseconds(3000));
    ASSERT_TRUE(harness.callback.waitForReports(2));

    // D and C are due at the same time: the smaller id goes first.
    vcam().remove(cameraD.name);
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(HotplugHarness::idOf(d))));
    vcam().remove(cameraC.name);
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(HotplugHarness::idOf(c))));
    harness.clock->advance(std::chrono::milliseconds(3000));
    ASSERT_TRUE(harness.callback.waitForReports(4));

    EXPECT_EQ(removedSerials(harness.callback), (std::vector<std::string>{"B", "A", "C", "D"}));
    const auto confirmations = harness.log.linesWith("Confirmed USB removal for");
    ASSERT_EQ(confirmations.size(), 4u);
    // Entries 0 and 2 are the first confirmation of each pair, so the log is checked for the same
    // order as the reports.
    EXPECT_EQ(confirmations[0].message, confirmedLine(HotplugHarness::idOf(b)));
    EXPECT_EQ(confirmations[2].message, confirmedLine(HotplugHarness::idOf(c)));
}

// A repeated notice for a queued id moves its due time instead of adding a second entry, and the
// worker must then pick the earliest entry again: Y at 4000 ms overtakes X, which moved from 3000
// to 5000 ms.
TEST_F(HotplugDebounceTest, ASecondNoticePushesTheDueTimeAndTheNextRemovalIsChosenAfresh)
{
    // Two devices share the id of X (no serial); Y is another camera.
    const ovtest::CameraSpec x = cameraSpec(0x5C01, std::nullopt);
    const ovtest::CameraSpec y = cameraSpec(0x5C02, std::nullopt);
    const std::string idX = HotplugHarness::idOf(x);
    const std::string idY = HotplugHarness::idOf(y);
    const ovtest::CameraHandle x1 = addCamera(x);
    const ovtest::CameraHandle x2 = addCamera(x);
    const ovtest::CameraHandle cameraY = addCamera(y);
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);

    vcam().remove(x1.name);  // X due at 3000 ms
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(idX)));
    harness.clock->advance(std::chrono::milliseconds(1000));
    vcam().remove(cameraY.name);  // Y due at 4000 ms
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(idY)));
    harness.clock->advance(std::chrono::milliseconds(1000));
    vcam().remove(x2.name);  // X pushed to 5000 ms
    // The first removal of X logged the same text, so the second occurrence is the one to wait
    // for.
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(idX), 2));

    harness.clock->advance(std::chrono::milliseconds(2500));  // 4500 ms
    ASSERT_TRUE(harness.log.waitForLine(confirmedLine(idY)));
    // At 4500 ms the original due time of X has passed. Had it been kept, X would have been
    // confirmed before Y.
    EXPECT_EQ(harness.log.countLine(confirmedLine(idX)), 0u);
    harness.clock->advance(std::chrono::milliseconds(500));  // 5000 ms
    ASSERT_TRUE(harness.log.waitForLine(confirmedLine(idX)));
    ASSERT_TRUE(harness.callback.waitForReports(2));

    const auto reports = harness.callback.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].pid, 0x5C02);
    EXPECT_EQ(reports[1].pid, 0x5C01);
    // Two notices give one confirmation. With both devices of this id gone, nothing attached
    // matches X any more, so it is confirmed and not ignored.
    EXPECT_EQ(harness.log.countLine(confirmedLine(idX)), 1u);
}

TEST_F(HotplugDebounceTest, StoppingDropsQueuedRemovalsAndKeepsTheirIdsAttached)
{
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "DROPPED");
    const std::string id = HotplugHarness::idOf(spec);
    const ovtest::CameraHandle camera = addCamera(spec);
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);

    vcam().remove(camera.name);
    ASSERT_TRUE(harness.log.waitForLine(queuedLine(id)));
    harness.service->stopHotplugMonitor();
    // Moves well past the 3000 ms due time, so a removal that survived the stop would be due as
    // soon as the worker runs again.
    harness.clock->advance(std::chrono::seconds(10));

    ASSERT_TRUE(harness.service->startHotplugMonitor());
    addCamera(spec);
    // The id was never detached, because only a confirmed removal does that; the returning camera
    // therefore counts as already known.
    ASSERT_TRUE(harness.log.waitFor("[handleUsbDeviceAttached] Skipping duplicate: " + id));
    EXPECT_EQ(harness.log.count("Confirmed USB removal"), 0u);
    // The single arrival is the one from the first start; the return after the restart adds none.
    EXPECT_EQ(harness.log.count("USB ARRIVED"), 1u);
    EXPECT_THAT(harness.callback.reports(), IsEmpty());
}

TEST_F(HotplugDebounceTest, RemovalNoticeWhileTheWorkerIsStoppedIsDropped)
{
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "LATE");
    const std::string id = HotplugHarness::idOf(spec);
    const ovtest::CameraHandle camera = addCamera(spec);
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);

    // The removal notice is held on the loop thread until a stop has ended
    // the debounce worker; it then reaches the queue with the worker stopped.
    harness.log.holdAt("[handleUsbDeviceRemoved] USB REMOVED", "[hotplug debounce] Remove debounce worker stopped");
    vcam().remove(camera.name);
    // The stop may begin only once the notice is held on the loop thread; otherwise the stop could
    // finish before the notice exists and the case would not be exercised.
    ASSERT_TRUE(harness.log.waitUntilHeld());
    harness.service->stopHotplugMonitor();

    // A notice that reaches the queue with the worker stopped leaves no queued line, so there is
    // nothing for the restarted worker to confirm.
    EXPECT_EQ(harness.log.countLine(queuedLine(id)), 0u);
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    addCamera(spec);
    // As with a removal dropped by a stop, the id stays attached and the return is a duplicate, so
    // the client hears neither a removal nor an arrival.
    ASSERT_TRUE(harness.log.waitFor("[handleUsbDeviceAttached] Skipping duplicate: " + id));
    EXPECT_EQ(harness.log.count("Confirmed USB removal"), 0u);
    EXPECT_THAT(harness.callback.reports(), IsEmpty());
}

}  // namespace
}  // namespace hotplug_test
