// How the hot-plug monitor lives with the main loop: started on the loop's
// own thread before it runs, stopped while a notice is being handled,
// destroyed after the loop has stopped, and a start that fails.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <future>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "hotplug_test_support.h"
#include "platform/event_loop.h"

namespace hotplug_test {
namespace {

using device_helper::DeviceHelperServiceImpl;

// Four tests run start, stop and destruction against a loop that is not yet running, busy,
// finished, or barred from a system call, and judge them by captured log lines and callback
// reports. Two build their own EventLoop to control when run() begins or ends; the others use
// HotplugHarness. Where destruction might block, std::async runs it, so a bounded wait can tell
// blocked from finished.
class HotplugLifecycleTest : public ovtest::VirtualCameraTest {};

TEST_F(HotplugLifecycleTest, StartedOnTheLoopThreadBeforeTheLoopRuns)
{
    const ovtest::CameraSpec present = cameraSpec(0x5A01, "PRESENT");
    const ovtest::CameraSpec plugged = cameraSpec(0x5A01, "PLUGGED");
    const ovtest::CameraHandle presentCamera = addCamera(present);
    LogCapture log;
    RecordingCallback callback;
    ov::platform::EventLoop loop;  // this thread is its loop thread
    {
        DeviceHelperServiceImpl service(&loop, std::make_unique<ManualDebounceClock>());
        ASSERT_TRUE(service.startHotplugMonitor());
        // No loop round has run yet, so this line comes from the start call itself.
        EXPECT_EQ(log.countLine(arrivalLine(present, presentCamera)), 1u);
        // Set after the start, so PRESENT is logged but not reported and the single report
        // expected below is PLUGGED.
        service.setCallback(&callback);

        ovtest::CameraHandle pluggedCamera;
        // run() occupies this thread, so another one plugs the camera in and stops the loop. The
        // result of waitForReports is not checked here: stop() follows either way, and the report
        // count after the join decides.
        std::thread plugger([&] {
            pluggedCamera = vcam().add(plugged);
            callback.waitForReports(1);
            loop.stop();
        });
        loop.run();
        plugger.join();

        ASSERT_EQ(callback.reports().size(), 1u);
        EXPECT_EQ(callback.reports()[0].serial, "PLUGGED");
        EXPECT_EQ(log.countLine(arrivalLine(plugged, pluggedCamera)), 1u);
        // Stopped on the loop thread while the loop is not running.
        service.stopHotplugMonitor();
        EXPECT_EQ(log.count("[stopHotplugMonitor] IOKit USB hotplug monitor stopped"), 1u);
        vcam().remove(pluggedCamera.name);
    }
}

TEST_F(HotplugLifecycleTest, DestructionWaitsForANoticeInProgress)
{
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    harness.service->setCallback(&harness.callback);
    // Armed before the camera is added, because its arrival can be reported at once.
    harness.callback.blockNextReport();
    addCamera(cameraSpec(0x5A01, "HELD"));
    ASSERT_TRUE(harness.callback.waitUntilReportBlocked());

    // Resetting on another thread leaves this one free to time it and then release the report.
    auto destroyed = std::async(std::launch::async, [&harness] { harness.service.reset(); });
    // The arrival is still being reported on the loop thread.
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    harness.callback.releaseReport();
    ASSERT_EQ(destroyed.wait_for(kWaitTimeout), std::future_status::ready);
    EXPECT_EQ(harness.log.count("[stopHotplugMonitor] IOKit USB hotplug monitor stopped"), 1u);
}

TEST_F(HotplugLifecycleTest, DestroyedAfterItsLoopStoppedWithoutWaitingForTheLoop)
{
    LogCapture log;
    // The promises order the two threads: the loop's address goes out, run() is known to have
    // ended, and the loop, a local of its thread, outlives the service.
    std::promise<ov::platform::EventLoop*> created;
    std::promise<void> runReturned;
    std::promise<void> mayDestroyLoop;
    std::thread loopThread([&] {
        ov::platform::EventLoop loop;
        created.set_value(&loop);
        loop.run();
        runReturned.set_value();
        mayDestroyLoop.get_future().wait();
    });
    ov::platform::EventLoop* loop = created.get_future().get();

    auto service = std::make_unique<DeviceHelperServiceImpl>(loop, std::make_unique<ManualDebounceClock>());
    // EXPECT, not ASSERT: returning early would destroy a joinable loopThread and so call
    // std::terminate.
    EXPECT_TRUE(service->startHotplugMonitor());
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "LAST");
    addCamera(spec);
    EXPECT_TRUE(log.waitFor("USB ARRIVED"));
    loop->stop();
    // After this nothing serves the loop, so a destructor that waited for a loop task would hang.
    runReturned.get_future().wait();

    auto destroyed = std::async(std::launch::async, [&service] { service.reset(); });
    EXPECT_EQ(destroyed.wait_for(kWaitTimeout), std::future_status::ready);
    EXPECT_EQ(log.count("[stopHotplugMonitor] IOKit USB hotplug monitor stopped"), 1u);

    // The loop goes last, with the descriptor's removal still queued.
    mayDestroyLoop.set_value();
    loopThread.join();
}

// From now on the calling thread's `syscall` fails with EACCES (a seccomp
// filter of this thread alone; it ends with the thread).
void denyOnThisThread(long syscall)
{
    // System call numbers depend on the architecture, so that is checked first, and calls from
    // another one are allowed. A jump's last two values are the instructions to skip on equal and
    // on unequal. With SYS_socket denied, socket skips 0 and gets EACCES; bind skips 1 and is
    // allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(syscall), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The kernel requires this flag before an unprivileged thread may install a filter.
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
}

TEST_F(HotplugLifecycleTest, FailedStartLogsTheFailingStepAndStopsTheWorker)
{
    struct Case {
        long deniedOnTheLoopThread;
        const char* error;
    };
    const Case cases[] = {
        {SYS_socket, "[startHotplugMonitor] IONotificationPortCreate failed"},  // no monitor
        {SYS_bind, "[startHotplugMonitor] IOServiceMatching failed"},           // monitor cannot receive
    };
    addCamera(cameraSpec(0x5A01, "UNSEEN"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        HotplugHarness harness;
        // An installed filter cannot be removed, so a new harness per case keeps the socket denial
        // out of the bind case.
        harness.loop.loop().postAndWait([&c] { denyOnThisThread(c.deniedOnTheLoopThread); });

        EXPECT_FALSE(harness.service->startHotplugMonitor());
        // Still stopped: a second start runs every step again, worker included.
        EXPECT_FALSE(harness.service->startHotplugMonitor());

        const auto lines = harness.log.linesWith("[startHotplugMonitor]");
        ASSERT_EQ(lines.size(), 4u);
        for (size_t attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(lines[2 * attempt].message, "[startHotplugMonitor] Starting IOKit USB hotplug monitor...");
            EXPECT_EQ(lines[2 * attempt + 1].message, c.error);
            EXPECT_EQ(lines[2 * attempt + 1].level, spdlog::level::err);
        }
        EXPECT_EQ(harness.log.count("[hotplug debounce] Remove debounce worker started"), 2u);
        EXPECT_EQ(harness.log.count("[hotplug debounce] Remove debounce worker stopped"), 2u);
        EXPECT_EQ(harness.log.count("USB ARRIVED"), 0u);
    }
}

}  // namespace
}  // namespace hotplug_test
