// Thread creations that fail (a program of its own: it replaces
// pthread_create): a stream start that cannot create one of its worker
// threads undoes everything it did and reports false, the streaming layer's
// own thread failing costs a recovery, and the hot-plug monitor that cannot
// start its debounce worker reports false.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "framework/binder/ovbinder/src/ipc_utils.h"
#include "support/service_test_support.h"
#include "support/stream_fixture.h"
#include "support/thread_creation_fault.h"

namespace {

using namespace streaming_test;
using device_service_test::threadCount;

class StreamThreadFailureTest : public StreamingTest {};

TEST_F(StreamThreadFailureTest, AStartThatCannotCreateAWorkerThreadUndoesItselfAndReportsFalse)
{
    openCamera();
    const size_t threadsBefore = threadCount();

    // How many threads a start creates; its two worker threads come last.
    int perStart = 0;
    {
        ThreadCreationFault counting(0);
        ASSERT_TRUE(start());
        perStart = counting.creations();
    }
    service->stopStreaming(id);
    ASSERT_GE(perStart, 2);
    ASSERT_TRUE(ovtest::waitUntil([&] { return threadCount() <= threadsBefore; }, 5s));

    for (const int failing : {perStart - 1, perStart}) {
        SCOPED_TRACE(failing == perStart ? "second worker thread" : "first worker thread");
        const size_t failureLines = log.count("[startStreaming] Could not start the worker threads for " + id);
        shmName = semNotEmptyName = semEmptyName = "untouched";
        {
            ThreadCreationFault fault(failing);
            EXPECT_FALSE(start());
            EXPECT_EQ(fault.creations(), failing);
        }
        EXPECT_EQ(log.count("[startStreaming] Could not start the worker threads for " + id), failureLines + 1);
        EXPECT_FALSE(session().isStreaming());
        EXPECT_EQ(shmName, "untouched");
        EXPECT_EQ(semNotEmptyName, "untouched");
        EXPECT_EQ(semEmptyName, "untouched");
        EXPECT_FALSE(ov::binder::SharedMemory::isExist("cap_shm_04fc_5a01_VCAM0001"));
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem.cap_sn_04fc_5a01_VCAM0001"));
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem.cap_se_04fc_5a01_VCAM0001"));
        EXPECT_EQ(session().tjHandle().get(), nullptr);
        EXPECT_TRUE(ovtest::waitUntil([&] { return !vcam().stats(camera.name).streaming; }, 5s));
        EXPECT_TRUE(ovtest::waitUntil([&] { return threadCount() <= threadsBefore; }, 5s))
            << threadCount() << " > " << threadsBefore;
    }

    // Nothing of the failed starts is in the way of the next one.
    ASSERT_TRUE(start());
    {
        ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
        EXPECT_TRUE(recorder.waitForFrames(3, 10s));
    }
    service->stopStreaming(id);
}

TEST_F(StreamThreadFailureTest, TheStreamingLayerThatCannotStartItsThreadLeavesNothingAndTheRecoveryStreams)
{
    openCamera();
    // The first thread of a start is the streaming layer's callback thread:
    // its start fails whole (transfers freed, interface released), which
    // the start treats as a refused camera and recovers from.
    {
        ThreadCreationFault fault(1);
        ASSERT_TRUE(start());
    }
    EXPECT_EQ(log.count("[uvcStream] Could not start the frame callback thread"), 1u);
    EXPECT_EQ(log.count("[startStreaming] USB handle recovered successfully"), 1u);
    ChannelDrain drain(shmName, semNotEmptyName, semEmptyName);
    EXPECT_TRUE(recorder.waitForFrames(3, 10s));
    service->stopStreaming(id);
    EXPECT_EQ(vcam().stats(camera.name).urbsInFlight, 0u);
}

TEST(HotplugThreadFailureTest, AMonitorThatCannotStartItsDebounceWorkerReportsFalse)
{
    test_support::LogCapture log;
    device_helper::DeviceHelperServiceImpl service;
    bool started = true;
    {
        ThreadCreationFault fault(1);
        EXPECT_NO_THROW(started = service.startHotplugMonitor());
    }
    EXPECT_FALSE(started);
    EXPECT_EQ(log.count("[startHotplugMonitor] Could not start the removal debounce worker"), 1u);
    service.stopHotplugMonitor();  // nothing runs: returns at once
}

}  // namespace
