// The per-context USB event thread: one thread per context, stopped promptly
// by interrupting libusb's event wait, context released afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "thread_names.h"
#include "usb_event_context.h"

namespace device_helper {
namespace {

using Clock = std::chrono::steady_clock;

int eventThreads() {
    return threadsNamed("usb-events");
}

TEST(UsbEventContext, RunsExactlyOneEventThreadPerContext) {
    ASSERT_EQ(eventThreads(), 0);
    int error = 1;
    auto first = UsbEventContext::create(&error);
    ASSERT_TRUE(first) << "libusb_init failed: " << error;
    EXPECT_EQ(error, 0);
    ASSERT_NE(first->context(), nullptr);
    EXPECT_TRUE(first->eventThreadRunning());
    EXPECT_EQ(eventThreads(), 1);

    auto second = UsbEventContext::create();
    ASSERT_TRUE(second);
    EXPECT_NE(second->context(), first->context());
    EXPECT_EQ(eventThreads(), 2);

    first->stopEventThread();
    EXPECT_FALSE(first->eventThreadRunning());
    EXPECT_EQ(eventThreads(), 1);
    first->stopEventThread();  // idempotent
    EXPECT_EQ(eventThreads(), 1);

    second.reset();  // destruction stops the thread, then releases the context
    EXPECT_EQ(eventThreads(), 0);
}

// The thread waits for events up to 1 s at a time; only the interruption makes
// a stop come back at once.
TEST(UsbEventContext, StopInterruptsTheEventWait) {
    for (int round = 0; round < 3; ++round) {
        auto events = UsbEventContext::create();
        ASSERT_TRUE(events);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let it block in libusb
        auto begin = Clock::now();
        events->stopEventThread();
        auto took = Clock::now() - begin;
        EXPECT_LT(took, std::chrono::milliseconds(500)) << "round " << round;
    }
}

TEST(UsbEventContext, ManyContextsComeAndGo) {
    for (int i = 0; i < 20; ++i) {
        auto events = UsbEventContext::create();
        ASSERT_TRUE(events);
        if (i % 2)
            events->stopEventThread();
    }
    EXPECT_EQ(eventThreads(), 0);
}

}  // namespace
}  // namespace device_helper
