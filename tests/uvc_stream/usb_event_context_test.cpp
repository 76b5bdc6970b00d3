// The per-context USB event thread: one thread per context, stopped promptly
// by interrupting libusb's event wait, context released afterwards.

#include <sys/syscall.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/process/device/uvc/usb_event_context.h"
#include "thread_names.h"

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

// Whether thread `tid` of this process is blocked in poll(2) (or ppoll),
// going by the system call the kernel reports it is in.
bool blockedInPoll(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return false;  // "running", or the thread is gone
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// The thread waits for events up to 1 s at a time (kEventWaitSeconds). Once
// it waits in poll, a wait that nothing interrupts lasts until 1 s after the
// context was made at the earliest: a stop that comes back before then has
// interrupted it. A round whose thread took half of that to reach its wait
// proves nothing and is not counted.
TEST(UsbEventContext, StopInterruptsTheEventWait) {
    int conclusive = 0;
    for (int round = 0; round < 3; ++round) {
        const auto created = Clock::now();
        auto events = UsbEventContext::create();
        ASSERT_TRUE(events);
        const std::optional<std::vector<pid_t>> ids = threadIdsNamed("usb-events");
        ASSERT_TRUE(ids && ids->size() == 1u);
        const pid_t eventThread = ids->front();
        const auto giveUp = created + std::chrono::seconds(10);
        while (!blockedInPoll(eventThread) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(blockedInPoll(eventThread)) << "round " << round << ": the event thread never waits";
        if (Clock::now() - created > std::chrono::milliseconds(500))
            continue;  // too slow a machine to tell the two apart in this round
        ++conclusive;
        events->stopEventThread();
        EXPECT_LT(Clock::now(), created + std::chrono::seconds(1))
            << "round " << round << ": the stop waited for the event wait to end";
    }
    EXPECT_GT(conclusive, 0);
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
