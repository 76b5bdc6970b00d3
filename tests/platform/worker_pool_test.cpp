// The elastic worker pool on real threads: order, growth up to its limit,
// reuse of idle threads and their end, thread names, failing tasks, shutdown.

#include "platform/worker_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "task_sync.h"

namespace {

using namespace std::chrono_literals;
using ov::platform::WorkerPool;
using ov::platform::test::Gate;
using ov::platform::test::waitUntil;

// Counts tasks running at once and the most seen.
class Concurrency {
public:
    // Raises the peak without a lock. A failed exchange loads the current peak into `peak`, so the
    // loop goes on only while this task's count is still the larger one. With now at 3 and a peak
    // read as 1, another task may store 2 first: the exchange fails, `peak` becomes 2, and the
    // next round stores 3.
    void enter()
    {
        const int now = ++running_;
        int peak = peak_.load();
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
    }
    void leave() { --running_; }
    int running() const { return running_.load(); }
    int peak() const { return peak_.load(); }

private:
    std::atomic<int> running_{0};
    std::atomic<int> peak_{0};
};

TEST(WorkerPoolTest, OneThreadRunsTasksInPostOrder)
{
    // Needs no lock: the pool's single thread is the only writer, and the test reads the vector
    // only after the pool's destructor has joined that thread.
    std::vector<int> order;
    {
        WorkerPool pool("ov-fifo", 1, 1s);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(pool.post([&order, i] { order.push_back(i); }));
        }
    }  // the destructor runs what is queued and joins
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(WorkerPoolTest, GrowsWhileNoThreadIsIdleUpToItsLimit)
{
    // The 10 s linger far outlasts the normal run of the test, so the three threads are still
    // there for the last count, after all tasks are done.
    WorkerPool pool("ov-grow", 3, 10s);
    EXPECT_EQ(pool.threadCount(), 0u) << "no thread before the first task";

    Gate gate;
    Concurrency concurrency;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.post([&] {
            concurrency.enter();
            EXPECT_TRUE(gate.pass());
            concurrency.leave();
            // Counted last, so that once the test sees 5 no task touches the gate or the counters
            // again; they are destroyed before the pool.
            ++done;
        }));
    }
    ASSERT_TRUE(waitUntil([&] { return concurrency.running() == 3; }));
    std::this_thread::sleep_for(50ms);  // room for a fault to start a fourth
    EXPECT_EQ(pool.threadCount(), 3u);
    // Of the five tasks three stand at the shut gate, one on each thread, which leaves 5 - 3 = 2
    // in the queue.
    EXPECT_EQ(pool.queuedTaskCount(), 2u);

    gate.open();
    ASSERT_TRUE(waitUntil([&] { return done == 5; }));
    EXPECT_EQ(concurrency.peak(), 3);
    EXPECT_EQ(pool.threadCount(), 3u);
}

TEST(WorkerPoolTest, AnIdleThreadTakesTheNextTaskInsteadOfANewThread)
{
    WorkerPool pool("ov-reuse", 4, 10s);
    std::set<std::thread::id> threads;
    std::mutex threadsMutex;  // guards threads
    for (int i = 0; i < 20; ++i) {
        std::promise<void> ran;
        ASSERT_TRUE(pool.post([&] {
            {
                std::lock_guard<std::mutex> lock(threadsMutex);
                threads.insert(std::this_thread::get_id());
            }
            ran.set_value();
        }));
        ASSERT_EQ(ran.get_future().wait_for(ov::platform::test::kPatience), std::future_status::ready);
        // The promise is fulfilled inside the task, a moment before its thread counts as idle.
        // Without this wait the next post could find no idle thread and rightly start a second
        // one, and the test would fail by chance.
        ASSERT_TRUE(waitUntil([&] { return pool.idleThreadCount() == 1; }));
    }
    // Read without the mutex: each insert came before its promise was fulfilled, and the loop has
    // waited for every promise.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPoolTest, TwoTasksPostedBeforeTheIdleThreadWakesGetTwoThreads)
{
    WorkerPool pool("ov-burst", 4, 10s);
    {
        std::promise<void> ran;
        pool.post([&] { ran.set_value(); });
        ran.get_future().wait();
        ASSERT_TRUE(waitUntil([&] { return pool.idleThreadCount() == 1; }));
    }
    // Both must run at once: one idle thread alone cannot serve them.
    std::mutex mutex;  // guards arrived
    std::condition_variable allArrived;
    int arrived = 0;
    std::atomic<int> metEachOther{0};
    // Each task waits until the other has arrived, which needs two threads at the same time. On
    // one thread the first task would time out with arrived at 1; the second would then make it 2
    // and count itself, so metEachOther would end at 1 instead of 2.
    auto meet = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        allArrived.notify_all();
        if (allArrived.wait_for(lock, ov::platform::test::kPatience, [&] { return arrived == 2; })) {
            ++metEachOther;
        }
    };
    pool.post(meet);
    pool.post(meet);
    // Waits for both tasks, so the count is final and neither still uses the mutex and condition
    // variable, which are destroyed before the pool.
    pool.shutdown();
    EXPECT_EQ(metEachOther, 2);
}

TEST(WorkerPoolTest, IdleThreadsEndAfterTheLingerAndThePoolStartsAgain)
{
    WorkerPool pool("ov-linger", 3, 40ms);
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        // The gate keeps all three threads busy until they are counted; a thread left idle could
        // end after 40 ms and spoil the count of 3.
        pool.post([&] {
            ++started;
            EXPECT_TRUE(gate.pass());
        });
    }
    ASSERT_TRUE(waitUntil([&] { return started == 3; }));
    EXPECT_EQ(pool.threadCount(), 3u);
    gate.open();
    EXPECT_TRUE(waitUntil([&] { return pool.threadCount() == 0; })) << pool.threadCount() << " threads left";

    std::promise<void> ranAgain;
    // The pool is down to no threads here, so this post has to start one again, as the very first
    // post did.
    ASSERT_TRUE(pool.post([&] { ranAgain.set_value(); }));
    EXPECT_EQ(ranAgain.get_future().wait_for(ov::platform::test::kPatience), std::future_status::ready);
}

TEST(WorkerPoolTest, ThreadsCarryThePoolNameCutToFifteenCharacters)
{
    const struct {
        const char* poolName;
        const char* threadName;
    } cases[] = {
        {"ov-open", "ov-open"},
        {"ov-connection-calls", "ov-connection-c"},
    };
    for (const auto& c : cases) {
        WorkerPool pool(c.poolName, 1, 1s);
        std::promise<std::string> seen;
        pool.post([&] {
            // Linux keeps a thread name in 16 bytes including the terminating null, which leaves
            // 15 characters: the 19 of "ov-connection-calls" are cut after "ov-connection-c". The
            // task reads the name itself because it runs on the thread in question.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            seen.set_value(name);
        });
        EXPECT_EQ(seen.get_future().get(), c.threadName);
    }
}

TEST(WorkerPoolTest, AThrowingTaskIsLoggedAndItsThreadGoesOn)
{
    WorkerPool pool("ov-throw", 1, 10s);
    std::promise<std::thread::id> first;
    std::promise<std::thread::id> after;
    testing::internal::CaptureStderr();
    pool.post([&] {
        first.set_value(std::this_thread::get_id());
        throw std::runtime_error("camera went away");
    });
    // An int is no std::exception and has no message, so it takes a handler of its own; left
    // uncaught on the thread, it would end the process through std::terminate.
    pool.post([] { throw 42; });
    pool.post([&] { after.set_value(std::this_thread::get_id()); });
    const std::thread::id afterId = after.get_future().get();
    // Shut down before the capture is taken back, so that no pool thread is still writing to
    // stderr.
    pool.shutdown();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(first.get_future().get(), afterId) << "the thread survived both exceptions";
    EXPECT_NE(log.find("[WorkerPool ov-throw] task threw: camera went away"), std::string::npos) << log;
    EXPECT_NE(log.find("[WorkerPool ov-throw] task threw a non-standard exception"), std::string::npos) << log;
}

TEST(WorkerPoolTest, ShutdownRunsQueuedTasksAndRefusesNewOnes)
{
    WorkerPool pool("ov-shutdown", 1, 10s);
    Gate gate;
    std::atomic<bool> blockerRunning{false};
    pool.post([&] {
        blockerRunning = true;
        EXPECT_TRUE(gate.pass());
    });
    ASSERT_TRUE(waitUntil([&] { return blockerRunning.load(); }));

    std::atomic<int> queuedRan{0};
    std::atomic<int> refusedInside{0};
    for (int i = 0; i < 10; ++i) {
        // These wait behind the blocker on the single thread. Each also tries to post from inside
        // the pool, which must be refused although the pool is still working off its queue.
        pool.post([&] {
            ++queuedRan;
            if (!pool.post([] {})) {
                ++refusedInside;
            }
        });
    }
    auto shutdown = std::async(std::launch::async, [&] { pool.shutdown(); });
    // Shutdown has begun once posting is refused; no-ops accepted before that
    // must run too.
    std::atomic<int> acceptedNoOps{0};
    std::atomic<int> noOpsRan{0};
    // The probe is itself a post, so each one accepted before shutdown takes hold joins the queue
    // behind the ten tasks. Counting them lets the test demand later that exactly as many ran.
    ASSERT_TRUE(waitUntil([&] {
        if (pool.post([&] { ++noOpsRan; })) {
            ++acceptedNoOps;
            return false;
        }
        return true;
    }));
    EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "shutdown waits for the running task";

    // Opened only once posting is refused, so all ten queued tasks run during the shutdown and
    // every inner post is turned away.
    gate.open();
    shutdown.get();
    EXPECT_EQ(queuedRan, 10);
    EXPECT_EQ(refusedInside, 10);
    EXPECT_EQ(noOpsRan, acceptedNoOps);
    EXPECT_EQ(pool.threadCount(), 0u);
    EXPECT_FALSE(pool.post([] {}));
}

TEST(WorkerPoolTest, EveryShutdownCallReturnsOnlyOnceThePoolIsDown)
{
    WorkerPool pool("ov-twice", 2, 10s);
    Gate gate;
    std::atomic<bool> taskFinished{false};
    std::atomic<bool> taskStarted{false};
    pool.post([&] {
        taskStarted = true;
        EXPECT_TRUE(gate.pass());
        // Widens the gap between the gate opening and the end of the task: a shutdown call that
        // returned too early would read taskFinished as false.
        std::this_thread::sleep_for(20ms);
        taskFinished = true;
    });
    ASSERT_TRUE(waitUntil([&] { return taskStarted.load(); }));

    auto callShutdown = [&] {
        pool.shutdown();
        return taskFinished.load();
    };
    auto a = std::async(std::launch::async, callShutdown);
    auto b = std::async(std::launch::async, callShutdown);
    // Gives both calls time to get into shutdown while the task still holds its thread.
    std::this_thread::sleep_for(20ms);
    gate.open();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(callShutdown()) << "a later call returns at once";
}

TEST(WorkerPoolTest, ShutdownFromAPoolThreadThrows)
{
    WorkerPool pool("ov-self", 1, 10s);
    std::promise<bool> threw;
    std::promise<bool> isPoolThread;
    pool.post([&] {
        isPoolThread.set_value(pool.isPoolThread());
        try {
            // Shutdown waits for the pool's threads to end, so a call from one of them would wait
            // for itself; it has to throw instead.
            pool.shutdown();
            threw.set_value(false);
        } catch (const std::logic_error&) {
            threw.set_value(true);
        }
    });
    EXPECT_TRUE(isPoolThread.get_future().get());
    EXPECT_TRUE(threw.get_future().get());
    EXPECT_FALSE(pool.isPoolThread());
    EXPECT_TRUE(pool.post([] {})) << "the refused shutdown left the pool running";
}

// In a child process (a death test) whose account may start no more threads:
// RLIMIT_NPROC of 0 for an account other than root, which is bound by it.
void forbidNewThreads()
{
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group ids freely. The exit codes 3 and 4 keep a failed setup apart from the 1 with which the
    // tests report a failed check.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        std::_Exit(3);
    }
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
        std::_Exit(4);
    }
}

TEST(WorkerPoolDeathTest, WithoutAThreadToStartAPostThrowsAndQueuesNothing)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the child gives up its account to be bound by the thread limit";
    }
    // The child takes the loss of its account and the limit with it when it exits, so the other
    // tests keep their threads. With no thread in the pool, nobody could ever run the task; the
    // post must therefore throw and leave the queue empty.
    EXPECT_EXIT(
        {
            WorkerPool pool("nothread", 4, 10s);
            forbidNewThreads();
            bool threw = false;
            try {
                pool.post([] {});
            } catch (const std::system_error&) {
                threw = true;
            }
            std::_Exit(threw && pool.queuedTaskCount() == 0 && pool.threadCount() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WorkerPoolDeathTest, WithoutAThreadToStartATaskWaitsForABusyOne)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the child gives up its account to be bound by the thread limit";
    }
    // The first post comes before the limit, so one thread exists. The second post then finds it
    // busy and cannot start another, but returns true, since the busy thread will get to the task.
    // The child must exit with 0 and also have written the expected message to stderr.
    EXPECT_EXIT(
        {
            WorkerPool pool("onethread", 4, 10s);
            Gate busy;
            std::atomic<int> ran{0};
            pool.post([&] {
                // Holds the only thread until the second post and the thread count have been
                // taken.
                busy.pass();
                ++ran;
            });
            forbidNewThreads();
            // A second thread cannot be had: the task waits for the first.
            const bool queued = pool.post([&] { ++ran; });
            const bool oneThread = pool.threadCount() == 1;
            busy.open();
            const bool bothRan = waitUntil([&] { return ran.load() == 2; });
            pool.shutdown();
            std::_Exit(queued && oneThread && bothRan ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "cannot start a thread");
}

}  // namespace
