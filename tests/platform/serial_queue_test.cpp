// Serial queues over a shared worker pool, on real threads: order and
// exclusion within a queue, independence and fairness between queues, drain,
// close, failing tasks and the pool shutting down underneath.

#include "platform/serial_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/worker_pool.h"
#include "task_sync.h"

namespace {

using namespace std::chrono_literals;
using ov::platform::SerialQueue;
using ov::platform::WorkerPool;
using ov::platform::test::Gate;
using ov::platform::test::kPatience;
using ov::platform::test::waitUntil;

// Each poster writes to its own list, because order is kept per poster while the interleaving of
// posters is left open. The pool has four threads, so nothing but the queue itself keeps two tasks
// from running at once.
TEST(SerialQueueTest, TasksOfOneQueueRunOneAtATimeInEachPostersOrder)
{
    WorkerPool pool("ov-serial", 4, 1s);
    SerialQueue queue(pool, "calls");
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 300;

    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::vector<std::vector<int>> seen(kPosters);  // written by the queue's tasks only
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                EXPECT_TRUE(queue.post([&, p, i] {
                    // exchange hands back the old value, so true means another task has entered
                    // and not yet left.
                    if (inside.exchange(true)) {
                        ++overlaps;
                    }
                    seen[p].push_back(i);
                    inside = false;
                }));
            }
        });
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    // All posters have joined, so this drain covers all 4 * 300 = 1200 tasks and seen can then be
    // read without a lock.
    queue.drain();

    EXPECT_EQ(overlaps, 0);
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerPoster));
        for (int i = 0; i < kPerPoster; ++i) {
            EXPECT_EQ(seen[p][i], i) << "poster " << p;
        }
    }
}

// Each task waits for the other to arrive, so both succeed only when the two queues hold a thread
// each at the same moment. Run one after the other, the first would wait out kPatience with
// arrived at 1, and met would end at 1.
TEST(SerialQueueTest, DifferentQueuesRunAtTheSameTime)
{
    WorkerPool pool("ov-parallel", 2, 1s);
    SerialQueue a(pool, "a");
    SerialQueue b(pool, "b");
    std::mutex mutex;  // guards arrived
    std::condition_variable changed;
    int arrived = 0;
    std::atomic<int> met{0};
    auto meet = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        if (changed.wait_for(lock, kPatience, [&] { return arrived == 2; })) {
            ++met;
        }
    };
    a.post(meet);
    b.post(meet);
    a.drain();
    b.drain();
    EXPECT_EQ(met, 2);
}

TEST(SerialQueueTest, ABlockedQueueHoldsUpNeitherOtherQueuesNorItsPool)
{
    WorkerPool pool("ov-blocked", 2, 1s);
    SerialQueue slow(pool, "slow");
    SerialQueue quick(pool, "quick");
    Gate gate;
    std::atomic<int> slowRan{0};
    slow.post([&] { EXPECT_TRUE(gate.pass()); });
    for (int i = 0; i < 10; ++i) {
        slow.post([&] { ++slowRan; });
    }
    std::atomic<int> quickRan{0};
    for (int i = 0; i < 100; ++i) {
        quick.post([&] { ++quickRan; });
    }
    // drain() takes no time limit, so it runs on a second thread where the wait for it can be
    // bounded.
    auto quickDrained = std::async(std::launch::async, [&] { quick.drain(); });
    EXPECT_EQ(quickDrained.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(quickRan, 100);
    EXPECT_EQ(slowRan, 0) << "tasks behind the blocked one wait for it";

    gate.open();
    slow.drain();
    EXPECT_EQ(slowRan, 10);
}

// With a single thread, the log shows when the busy queue gives it up. The gated task records an
// entry too and so counts towards the first batch: the log holds 1 + 50 busy entries and one
// other, 52 in all.
TEST(SerialQueueTest, ABusyQueueLetsAnotherQueueInAfterOneBatch)
{
    WorkerPool pool("ov-fair", 1, 1s);
    SerialQueue busy(pool, "busy");
    SerialQueue other(pool, "other");
    Gate gate;
    std::atomic<bool> blockerRunning{false};
    std::mutex logMutex;  // guards log
    std::vector<std::string> log;
    auto record = [&](std::string entry) {
        std::lock_guard<std::mutex> lock(logMutex);
        log.push_back(std::move(entry));
    };

    busy.post([&] {
        blockerRunning = true;
        EXPECT_TRUE(gate.pass());
        record("busy");
    });
    // The first task must hold the only thread before more is posted, so that the backlog of both
    // queues builds up behind a batch already under way.
    ASSERT_TRUE(waitUntil([&] { return blockerRunning.load(); }));
    for (int i = 0; i < 50; ++i) {
        busy.post([&] { record("busy"); });
    }
    other.post([&] { record("other"); });
    gate.open();
    busy.drain();
    other.drain();

    ASSERT_EQ(log.size(), 52u);
    size_t otherAt = 0;
    while (otherAt < log.size() && log[otherAt] != "other") {
        ++otherAt;
    }
    // Positions start at 0, so the index of the other entry equals the number of busy entries
    // before it.
    EXPECT_EQ(otherAt, SerialQueue::kBatchSize) << "the other queue ran after one batch of the busy one";
}

TEST(SerialQueueTest, HundredsOfQueuesShareAFewThreads)
{
    WorkerPool pool("ov-many", 3, 1s);
    std::vector<std::unique_ptr<SerialQueue>> queues;
    std::mutex threadsMutex;  // guards threads
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    for (int i = 0; i < 500; ++i) {
        queues.push_back(std::make_unique<SerialQueue>(pool, "client-" + std::to_string(i)));
    }
    EXPECT_EQ(pool.threadCount(), 0u) << "an idle queue holds no thread";
    for (auto& queue : queues) {
        queue->post([&] {
            std::lock_guard<std::mutex> lock(threadsMutex);
            threads.insert(std::this_thread::get_id());
            ++ran;
        });
    }
    // Once all queues are drained no task touches threads any more, so the set is read below
    // without its mutex.
    for (auto& queue : queues) {
        queue->drain();
    }
    EXPECT_EQ(ran, 500);
    EXPECT_LE(threads.size(), 3u);
    EXPECT_LE(pool.threadCount(), 3u);
    // The handle has the size of one shared_ptr, so growth of the object itself fails here.
    EXPECT_EQ(sizeof(SerialQueue), sizeof(std::shared_ptr<int>));
}

TEST(SerialQueueTest, DrainWaitsForTheTasksPostedBeforeItOnly)
{
    WorkerPool pool("ov-drain", 2, 1s);
    SerialQueue queue(pool, "drain");
    Gate first;
    Gate second;
    std::atomic<bool> firstDone{false};
    queue.post([&] {
        EXPECT_TRUE(first.pass());
        firstDone = true;
    });
    std::promise<void> draining;
    auto drained = std::async(std::launch::async, [&] {
        draining.set_value();
        queue.drain();
    });
    // This tells only that the thread is about to call drain(); the 100 ms wait below is also the
    // time it gets to take its mark before the second task is posted.
    draining.get_future().wait();
    // drain() takes its mark at once; it cannot return while the first task waits.
    EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);
    queue.post([&] { EXPECT_TRUE(second.pass()); });

    first.open();
    EXPECT_EQ(drained.wait_for(kPatience), std::future_status::ready) << "drain waited for a later task";
    EXPECT_TRUE(firstDone);
    second.open();
    queue.drain();
}

TEST(SerialQueueTest, DrainFromOwnTaskThrowsAndFromAnotherQueuesTaskWaits)
{
    WorkerPool pool("ov-drain-self", 2, 1s);
    SerialQueue queue(pool, "self");
    SerialQueue other(pool, "other");
    std::atomic<bool> threw{false};
    std::atomic<bool> currentInside{false};
    queue.post([&] {
        // Both halves matter: isCurrent() must be true for the queue running this task and false
        // for another queue on the same pool.
        currentInside = queue.isCurrent() && !other.isCurrent();
        try {
            // Waiting here would never end, since the drain would wait for the very task that
            // calls it.
            queue.drain();
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    queue.drain();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(currentInside);
    EXPECT_FALSE(queue.isCurrent());

    std::atomic<bool> otherTaskRan{false};
    std::atomic<bool> ranBeforeDrainReturned{false};
    other.post([&] {
        // Keeps the task unfinished for a while, so a drain that returned early would read
        // otherTaskRan as false.
        std::this_thread::sleep_for(20ms);
        otherTaskRan = true;
    });
    queue.post([&] {
        other.drain();
        ranBeforeDrainReturned = otherTaskRan.load();
    });
    queue.drain();
    EXPECT_TRUE(ranBeforeDrainReturned);
}

TEST(SerialQueueTest, CloseRefusesNewTasksAndRunsTheAcceptedOnes)
{
    WorkerPool pool("ov-close", 2, 1s);
    SerialQueue queue(pool, "close");
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<bool> refusedInside{false};
    queue.post([&] { EXPECT_TRUE(gate.pass()); });
    for (int i = 0; i < 5; ++i) {
        queue.post([&] { ++ran; });
    }
    // The gate opens only after close(), so this task runs in a closed queue and shows that posts
    // from its own tasks are refused as well.
    queue.post([&] { refusedInside = !queue.post([] {}); });
    queue.close();
    EXPECT_FALSE(queue.post([&] { ++ran; }));
    gate.open();
    queue.drain();
    // Five, not six: the increment offered after close() was refused and never ran.
    EXPECT_EQ(ran, 5);
    EXPECT_TRUE(refusedInside);
}

TEST(SerialQueueTest, AThrowingTaskIsLoggedAndTheQueueGoesOn)
{
    WorkerPool pool("ov-q-throw", 1, 1s);
    SerialQueue queue(pool, "client-7");
    std::atomic<bool> nextRan{false};
    testing::internal::CaptureStderr();
    queue.post([] { throw std::runtime_error("bad device id"); });
    // An int does not derive from std::exception, so it has no what() text and needs a log line of
    // its own.
    queue.post([] { throw 7; });
    queue.post([&] { nextRan = true; });
    queue.drain();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(nextRan);
    EXPECT_NE(log.find("[SerialQueue client-7] task threw: bad device id"), std::string::npos) << log;
    EXPECT_NE(log.find("[SerialQueue client-7] task threw a non-standard exception"), std::string::npos) << log;
    EXPECT_EQ(log.find("[WorkerPool"), std::string::npos) << "the queue catches before the pool";
}

TEST(SerialQueueTest, DestructionWaitsForEveryAcceptedTask)
{
    WorkerPool pool("ov-q-dtor", 2, 1s);
    std::atomic<int> ran{0};
    {
        // The pool is declared outside the block so that it outlives the queue. No drain() is
        // called: the 20 tasks sleep at least 1 ms each, so work is normally still pending at the
        // closing brace and only the destructor can wait for it.
        SerialQueue queue(pool, "dtor");
        for (int i = 0; i < 20; ++i) {
            queue.post([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran, 20);
}

TEST(SerialQueueTest, APoolShuttingDownStillRunsEveryAcceptedTask)
{
    WorkerPool pool("ov-q-stop", 1, 1s);
    SerialQueue queue(pool, "stop");
    Gate gate;
    std::atomic<bool> blockerRunning{false};
    std::vector<int> order;  // written by the queue's tasks only
    queue.post([&] {
        blockerRunning = true;
        EXPECT_TRUE(gate.pass());
    });
    ASSERT_TRUE(waitUntil([&] { return blockerRunning.load(); }));
    // More than one batch: the queue cannot go back to the pool for the rest.
    for (int i = 0; i < 3 * static_cast<int>(SerialQueue::kBatchSize); ++i) {
        queue.post([&order, i] { order.push_back(i); });
    }
    // shutdown() waits for the gated task, so calling it on this thread would keep gate.open()
    // from being reached.
    auto shutdown = std::async(std::launch::async, [&] { pool.shutdown(); });
    // No-ops are accepted until shutdown has begun; the first refusal shows that the gate now
    // opens on a stopping pool.
    ASSERT_TRUE(waitUntil([&] { return !pool.post([] {}); }));
    gate.open();
    shutdown.get();

    ASSERT_EQ(order.size(), 3 * SerialQueue::kBatchSize);
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i], static_cast<int>(i));
    }
    // The queue was never closed, so this refusal comes from the pool.
    EXPECT_FALSE(queue.post([] {})) << "an idle queue cannot go to a stopped pool";
    queue.drain();
}

}  // namespace
