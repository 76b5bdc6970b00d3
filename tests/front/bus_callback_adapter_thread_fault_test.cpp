// A frame the connection's frame queue cannot take because no thread can be
// started for it (the system is out of threads or memory): the adapter drops
// that frame with a line in the log, nothing reaches the device service's
// reporting thread, and the next frame goes out. A program of its own, as the
// fault replaces pthread_create for the whole program.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device_daemon/front/bus_callback_adapter.h"
#include "app/process/device_daemon/front/device_helper_callback_bridge.h"
#include "platform/serial_queue.h"
#include "platform/worker_pool.h"
#include "support/front_test_support.h"
#include "support/thread_creation_fault.h"

namespace {

using namespace std::chrono_literals;

TEST(CallbackThreadFaultTest, AFrameWithoutAThreadForTheFrameQueueIsDroppedAndTheNextGoesOut)
{
    front_test::LogLines log;
    ov::platform::WorkerPool pool("test-frames", 2, 100ms);  // no thread before the first frame
    auto proxy = std::make_shared<front_test::RecordingProxy>();
    auto bridge = std::make_shared<device_daemon::DeviceHelperCallbackBridge>(
        proxy, std::make_unique<ov::platform::SerialQueue>(pool, "frames"));
    device_daemon::BusCallbackAdapter adapter(bridge, [](const std::string&) { return true; });

    {
        streaming_test::ThreadCreationFault fault(1);
        EXPECT_NO_THROW(adapter.onFrameReceived("04fc:5a01:CAM", 640, 480, "bgr24", {}, 1));
        EXPECT_EQ(fault.creations(), 1);
    }
    EXPECT_EQ(log.count("[XPCService] Dropped a frame message for the client: "), 1u);

    adapter.onFrameReceived("04fc:5a01:CAM", 640, 480, "bgr24", {}, 2);
    ASSERT_TRUE(proxy->waitForFrames(1, 5s));
    EXPECT_EQ(proxy->frames().front().timestampMs, 2);
}

}  // namespace
