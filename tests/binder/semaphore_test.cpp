// ov::binder::Semaphore: creation over leftovers, waits, traces, clean-up.
#include "binder_test_support.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ov::binder {
namespace {

using namespace std::chrono_literals;
using test::runInChild;
using test::semaphoreValue;
using test::uniqueName;
using Clock = std::chrono::steady_clock;

// This must be called inside the child whose trace is checked, because the trace lines carry the
// pid of the process that made the semaphore.
std::string pidText() { return std::to_string(::getpid()); }

TEST(SemaphoreTest, CreatedCountStartsAtTheInitialValue) {
    const std::string name = uniqueName("count");
    Semaphore sem(name, 1, true);
    EXPECT_EQ(sem.getName(), "/" + name);
    EXPECT_TRUE(sem.try_wait());
    // The single initial count was used up by the line before; the two posts that follow then give
    // exactly 2.
    EXPECT_FALSE(sem.try_wait());
    sem.post();
    sem.post();
    EXPECT_EQ(semaphoreValue(name), 2);
}

TEST(SemaphoreTest, CreatingReplacesALeftoverAndResetsTheValue) {
    const std::string name = uniqueName("leftover");
    // O_EXCL makes sure that this call creates the object, and the value 5 makes a reused leftover
    // visible: try_wait in the child would report "taken" instead of "empty".
    sem_t* stale = ::sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0600, 5);
    ASSERT_NE(stale, SEM_FAILED);

    const auto child = runInChild([&](std::string& report) {
        report = pidText() + " ";
        Semaphore sem(name, 0, true);
        report += sem.try_wait() ? "taken" : "empty";
        // The stale handle no longer reaches the name's semaphore.
        ::sem_post(stale);
        // The post went to the old object, raising it from 5 to 6, while the name now leads to a
        // new one still at 0.
        report += semaphoreValue(name) == 0 ? " separate" : " shared";
        return 0;
    });
    ::sem_close(stale);
    // The child's report starts with its pid and a space, so cutting at the first space gives the
    // pid needed for the expected trace.
    const std::string pid = child.report.substr(0, child.report.find(' '));
    EXPECT_EQ(child.report, pid + " empty separate");
    // Replacing the leftover prints nothing of its own; the two lines come from the constructor
    // and the destructor.
    EXPECT_EQ(child.out, "Semaphore::Semaphore sem_name: /" + name + " pid: " + pid +
                             " is create:1 value: 0\nUnlinked semaphore: /" + name + "\n");
    EXPECT_EQ(child.err, "");
    EXPECT_FALSE(Semaphore::isExist(name));
}

TEST(SemaphoreTest, TraceLinesOnStandardOutput) {
    // Only the service manager's name gets the extra first line.
    const std::string special = "ov_service_manager_sem";
    const std::string plain = uniqueName("trace");
    const auto child = runInChild([&](std::string& report) {
        report = pidText();
        Semaphore creator(special, 3, true);
        { Semaphore opener(special, 7, false); }
        Semaphore other(plain, 2, true);
        { Semaphore opener(plain, 0, false); }
        return 0;
    });
    const std::string pid = child.report;
    ASSERT_FALSE(pid.empty());
    // An opener's initial value is shown but has no effect: 7 is asked for, yet the value stays 3.
    // Openers print no unlink line, and the creators go in reverse order of construction, so the
    // plain name is unlinked first.
    EXPECT_EQ(child.out,
              "/ov_service_manager_sem pid: " + pid + " is create 1 initial_value 3\n"
              "Semaphore::Semaphore sem_name: /ov_service_manager_sem pid: " + pid + " is create:1 value: 3\n"
              "/ov_service_manager_sem pid: " + pid + " is create 0 initial_value 7\n"
              "Semaphore::Semaphore sem_name: /ov_service_manager_sem pid: " + pid + " is create:0 value: 3\n"
              "Semaphore::Semaphore sem_name: /" + plain + " pid: " + pid + " is create:1 value: 2\n"
              "Semaphore::Semaphore sem_name: /" + plain + " pid: " + pid + " is create:0 value: 2\n"
              "Unlinked semaphore: /" + plain + "\n"
              "Unlinked semaphore: /ov_service_manager_sem\n");
    EXPECT_EQ(child.err, "");
}

TEST(SemaphoreTest, MissingNames) {
    const std::string name = uniqueName("missing");
    const auto child = runInChild([&](std::string& report) {
        report = Semaphore::isExist(name) ? "exists" : "missing";
        try {
            Semaphore sem(name, 0, false);
            report += " opened";
        } catch (const std::runtime_error& e) {
            report += std::string(" | ") + e.what();
        }
        return 0;
    });
    // Neither the existence check nor the failed open may create the name or print anything.
    EXPECT_EQ(child.report, "missing | sem_open failed for /" + name + ": " + std::strerror(ENOENT));
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "");
}

TEST(SemaphoreTest, OpenerLeavesTheNameCreatorRemovesIt) {
    const std::string name = uniqueName("names");
    // Holding the creator by pointer lets the test destroy it at a chosen moment, while standard
    // output is captured.
    auto creator = std::make_unique<Semaphore>(name, 0, true);
    {
        Semaphore opener(name, 0, false);
        opener.post();
    }
    EXPECT_TRUE(Semaphore::isExist(name));
    // The post outlives the opener that made it, because the count belongs to the named object and
    // not to the handle.
    EXPECT_TRUE(creator->try_wait());
    testing::internal::CaptureStdout();
    creator.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unlinked semaphore: /" + name + "\n");
    EXPECT_FALSE(Semaphore::isExist(name));
    EXPECT_FALSE(test::pathExists(test::semPath(name)));
}

TEST(SemaphoreTest, WaitForZeroTimeoutTriesOnceWithoutSleeping) {
    const std::string name = uniqueName("zero");
    Semaphore sem(name, 0, true);
    // Warm the code paths, so that nothing is paged in while counting.
    sem.wait_for(0ms);
    sem.timed_wait(0ms);
    // A thread that blocks or sleeps gives up the processor and adds a voluntary switch. An
    // unchanged count therefore shows that both calls returned without sleeping.
    const long switches = test::voluntarySwitches();
    EXPECT_FALSE(sem.wait_for(0ms));
    EXPECT_FALSE(sem.timed_wait(0ms));
    EXPECT_EQ(test::voluntarySwitches() - switches, 0) << "a zero timeout slept";
    sem.post();
    // With the count at 1 a zero timeout must still succeed, so the semaphore is tried before the
    // timeout is judged.
    EXPECT_TRUE(sem.wait_for(0ms));
    sem.post();
    EXPECT_TRUE(sem.timed_wait(0ms));
}

TEST(SemaphoreTest, WaitForPollsUntilTheTimeout) {
    const std::string name = uniqueName("poll");
    Semaphore sem(name, 0, true);
    const long switches = test::voluntarySwitches();
    const auto start = Clock::now();
    EXPECT_FALSE(sem.wait_for(50ms));
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 50ms);
    // The upper limit is wide, so a loaded machine does not fail the test; the lower one is strict
    // because a wait must not end early.
    EXPECT_LT(elapsed, 5s);
    // One 1 ms sleep per poll: dozens on an idle machine; a busy one stretches
    // each sleep, but a single long wait would show one or two.
    EXPECT_GE(test::voluntarySwitches() - switches, 3);
}

TEST(SemaphoreTest, TimedWaitBlocksInsteadOfPolling) {
    const std::string name = uniqueName("timed");
    Semaphore sem(name, 0, true);
    const long switches = test::voluntarySwitches();
    const auto start = Clock::now();
    EXPECT_FALSE(sem.timed_wait(200ms));
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 200ms);
    // 200 ms in slices of 50 ms make about 4 waits, while polling every millisecond would make up
    // to 200. The limit of 20 lies between the two with room for noise.
    EXPECT_LT(elapsed, 5s);
    // A handful of kernel waits (one per 50 ms slice), not one per millisecond.
    EXPECT_LE(test::voluntarySwitches() - switches, 20);
}

TEST(SemaphoreTest, WaitsReturnWhenAnotherProcessPosts) {
    const std::string name = uniqueName("cross");
    Semaphore sem(name, 0, true);
    // One post per way of waiting, each from a child about 100 ms later.
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        // runInChild returns the child's outcome and so lasts until the child ends. It runs on a
        // second thread to leave this one free to wait on the semaphore.
        std::thread poster([&] {
            const auto child = runInChild([&](std::string&) {
                Semaphore opener(name, 0, false);
                std::this_thread::sleep_for(100ms);
                opener.post();
                return 0;
            });
            EXPECT_EQ(child.exitCode, 0) << child.report;
        });
        const auto start = Clock::now();
        // wait() gives no result to check, so the flag starts as true and only the timed forms can
        // clear it.
        bool taken = true;
        switch (mode) {
        case 0: sem.wait(); break;
        case 1: taken = sem.wait_for(20s); break;
        default: taken = sem.timed_wait(20s); break;
        }
        const auto elapsed = Clock::now() - start;
        // The thread must be joined in each round, since destroying a joinable std::thread ends
        // the program.
        poster.join();
        EXPECT_TRUE(taken);
        // The limit is below the 20 s timeout, so a wait that merely ran out of time cannot pass
        // as one that was woken.
        EXPECT_LT(elapsed, 15s);
        EXPECT_FALSE(sem.try_wait()) << "one post, one decrement";
    }
}

}  // namespace
}  // namespace ov::binder
