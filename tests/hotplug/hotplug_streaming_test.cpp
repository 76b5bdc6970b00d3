// A camera pulled out while it streams to a client in another process: the
// confirmed removal closes the streaming session, the client's stream ends
// and nothing hangs.

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"
#include "hotplug_test_support.h"
#include "support/streaming_test_support.h"

namespace hotplug_test {
namespace {

// Streams from one emulated camera to a reader on a second thread, then unplugs the camera under a
// debounce clock that moves only when the test advances it. Log lines and callback reports order
// the steps, because the service and the reader run concurrently. The service's state is checked
// first, then what the reader received.
class HotplugStreamingTest : public ovtest::VirtualCameraTest {};

TEST_F(HotplugStreamingTest, ConfirmedRemovalEndsTheStreamingSessionAndTheReadersStream)
{
    const ovtest::CameraSpec spec = cameraSpec(0x5A01, "PULLED");
    const std::string id = HotplugHarness::idOf(spec);
    const ovtest::CameraHandle camera = addCamera(spec);
    HotplugHarness harness;
    ASSERT_TRUE(harness.service->startHotplugMonitor());
    // The harness leaves the callback unset; without this call no report would reach the wait
    // below.
    harness.service->setCallback(&harness.callback);
    ASSERT_EQ(harness.service->openDevice(spec.vendorId, spec.productId, *spec.serial), id);

    std::string shm;
    std::string semNotEmpty;
    std::string semEmpty;
    ASSERT_TRUE(harness.service->startStreaming(id, 640, 480, 30, 7, shm, semNotEmpty, semEmpty));

    // The client takes every frame until none has come for two seconds.
    auto reader = std::async(std::launch::async, [&] {
        return streaming_test::runReader(shm, semNotEmpty, semEmpty, 640, 480, 1000000, 2000ms);
    });
    // A decoded frame proves the stream is running, so the removal does not hit a session still
    // starting up.
    ASSERT_TRUE(harness.log.waitFor("[videoProcessThread] MJPEG decoded to SHM"));
    std::this_thread::sleep_for(1500ms);  // let the reader take frames

    vcam().remove(camera.name);
    // The removal must be queued before the clock moves: a deadline taken after the advance would
    // lie another 3000 ms ahead and never be reached.
    ASSERT_TRUE(harness.log.waitForLine("[hotplug debounce] Queued USB removal for " + id + ", delay=3000ms"));
    harness.clock->advance(3000ms);
    ASSERT_TRUE(harness.callback.waitForReports(1));

    EXPECT_EQ(harness.log.countLine("[hotplug debounce] Confirmed USB removal for " + id), 1u);
    EXPECT_FALSE(harness.service->getSession(id));
    EXPECT_FALSE(ov::binder::SharedMemory::isExist(shm));
    EXPECT_EQ(harness.log.count("[videoProcessThread] Stopped for device=" + id), 1u);
    const HotplugReport report = harness.callback.reports().at(0);
    EXPECT_FALSE(report.added);
    EXPECT_EQ(report.serial, "PULLED");

    ASSERT_EQ(reader.wait_for(15s), std::future_status::ready) << "the reader's stream did not end";
    const streaming_test::ReaderResult result = reader.get();
    EXPECT_TRUE(result.opened) << result.errors;
    EXPECT_EQ(result.status, 0) << result.errors;
    // How many frames arrive depends on timing, so only one is required.
    EXPECT_GE(result.frames.size(), 1u);
    for (const streaming_test::ReaderFrame& frame : result.frames) {
        // Three bytes per pixel: 640 x 480 x 3 = 921600.
        EXPECT_EQ(frame.bytes, 640u * 480u * 3u);
    }
}

}  // namespace
}  // namespace hotplug_test
