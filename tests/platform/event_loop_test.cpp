// The main event loop: posted tasks, descriptor handlers, stop, postAndWait,
// thread rules and idleness, on real pipes, eventfds and threads.

#include "platform/event_loop.h"
#include "platform/event_loop_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using ov::platform::EventLoop;
using ov::platform::EventLoopThread;
using namespace std::chrono_literals;

namespace {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    closeReadEnd();
    ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readFd() const { return read_; }
  void put(int bytes = 1) const {
    for (int i = 0; i < bytes; ++i) {
      ASSERT_EQ(::write(write_, "x", 1), 1);
    }
  }
  // Reads one byte; false when none was there.
  bool take() const {
    char c;
    return ::read(read_, &c, 1) == 1;
  }
  void closeReadEnd() {
    if (read_ >= 0) {
      ::close(read_);
      read_ = -1;
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Two full rounds of the loop: everything that was ready before the call has
// been handled when it returns (poll rescans every descriptor when it wakes).
void settle(EventLoop& loop) {
  loop.postAndWait([] {});
  loop.postAndWait([] {});
}

// Runs the loop on the calling thread. A run that has not returned within the
// limit is stopped, so a fault shows as a failed check rather than a hang.
::testing::AssertionResult runWithin(EventLoop& loop, std::chrono::seconds limit = 10s) {
  std::mutex mutex;
  std::condition_variable returnedCv;
  bool returned = false;
  bool timedOut = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!returnedCv.wait_for(lock, limit, [&] { return returned; })) {
      timedOut = true;
      loop.stop();
    }
  });
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      returned = true;
    }
    returnedCv.notify_one();
    guard.join();
  };
  try {
    loop.run();
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (timedOut) {
    return ::testing::AssertionFailure() << "run() did not return within " << limit.count() << " s";
  }
  return ::testing::AssertionSuccess();
}

// --- posted tasks ------------------------------------------------------------

TEST(EventLoopTasks, TasksFromSeveralThreadsAllRunInPostingOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 2000;
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();

  std::vector<std::pair<int, int>> ran;  // touched on the loop thread only
  std::atomic<int> offLoopThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasksPerThread; ++i) {
        loop.post([&, t, i] {
          if (!loop.isLoopThread()) {
            ++offLoopThread;
          }
          ran.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& poster : posters) {
    poster.join();
  }
  // FIFO: this runs after every task posted above.
  std::vector<std::pair<int, int>> seen;
  loop.postAndWait([&] { seen = ran; });

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kTasksPerThread));
  EXPECT_EQ(offLoopThread.load(), 0);
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : seen) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST(EventLoopTasks, ATaskThatPostsItselfDoesNotStarveDescriptors) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  Pipe pipe;
  std::promise<void> handled;
  std::atomic<bool> repost{true};
  std::function<void()> spin = [&] {
    if (repost.load()) {
      loop.post(spin);
    }
  };
  loop.postAndWait([&] {
    loop.addFd(pipe.readFd(), POLLIN, [&](short) {
      pipe.take();
      loop.removeFd(pipe.readFd());
      repost = false;
      handled.set_value();
    });
    loop.post(spin);
  });
  pipe.put();
  EXPECT_EQ(handled.get_future().wait_for(10s), std::future_status::ready);
  repost = false;
  settle(loop);
}

// --- stop --------------------------------------------------------------------

TEST(EventLoopStop, StopFromAnotherThreadEndsRun) {
  EventLoop loop;
  std::atomic<bool> ranBeforeStop{false};
  loop.post([&] { ranBeforeStop = true; });
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);  // let run() block in poll
    loop.stop();
  });
  EXPECT_TRUE(runWithin(loop));
  stopper.join();
  EXPECT_TRUE(ranBeforeStop.load());
}

TEST(EventLoopStop, StopFromAHandlerEndsRunAfterThatHandler) {
  EventLoop loop;
  Pipe first;
  Pipe second;
  int calls = 0;
  // Whichever handler runs first stops the loop; the other one, ready in the
  // same round, does not run any more in this run().
  auto stopper = [&](const Pipe& p) {
    return [&loop, &calls, pipe = &p](short revents) {
      EXPECT_TRUE(revents & POLLIN);
      pipe->take();
      ++calls;
      loop.stop();
    };
  };
  loop.addFd(first.readFd(), POLLIN, stopper(first));
  loop.addFd(second.readFd(), POLLIN, stopper(second));
  first.put();
  second.put();
  bool taskRan = false;
  loop.post([&] { taskRan = true; });

  EXPECT_TRUE(runWithin(loop));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(taskRan) << "run() returns as soon as the stopping handler returns";
  EXPECT_EQ(loop.queuedTaskCount(), 1u);

  // The next run picks up where this one left off.
  EXPECT_TRUE(runWithin(loop));
  EXPECT_EQ(calls, 2);
  loop.post([&] { loop.stop(); });
  EXPECT_TRUE(runWithin(loop));
  EXPECT_TRUE(taskRan);
}

TEST(EventLoopStop, TasksQueuedBehindAStopRunInTheNextRunInOrder) {
  EventLoop loop;
  std::vector<int> order;
  loop.post([&] { order.push_back(1); loop.stop(); });
  loop.post([&] { order.push_back(2); });
  EXPECT_TRUE(runWithin(loop));
  EXPECT_EQ(order, (std::vector<int>{1}));

  loop.post([&] { order.push_back(3); loop.stop(); });
  EXPECT_TRUE(runWithin(loop));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoopStop, StopBeforeRunEndsTheNextRunOnly) {
  EventLoop loop;
  loop.stop();
  bool ran = false;
  loop.post([&] { ran = true; });
  EXPECT_TRUE(runWithin(loop));  // returns at once
  EXPECT_FALSE(ran);

  loop.post([&] { loop.stop(); });
  EXPECT_TRUE(runWithin(loop));  // the earlier stop is used up: this one runs the tasks
  EXPECT_TRUE(ran);
}

// --- descriptors ---------------------------------------------------------------

TEST(EventLoopFds, HandlerFiresOnReadabilityAndNotAfterRemoval) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  Pipe pipe;
  std::atomic<int> calls{0};
  std::atomic<bool> onLoopThread{true};
  loop.postAndWait([&] {
    loop.addFd(pipe.readFd(), POLLIN, [&](short revents) {
      if (!loop.isLoopThread() || !(revents & POLLIN)) {
        onLoopThread = false;
      }
      pipe.take();
      ++calls;
    });
  });
  settle(loop);
  EXPECT_EQ(calls.load(), 0) << "no call while nothing is readable";

  pipe.put();
  settle(loop);
  EXPECT_EQ(calls.load(), 1);
  pipe.put();
  settle(loop);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(onLoopThread.load());

  loop.postAndWait([&] { loop.removeFd(pipe.readFd()); });
  pipe.put();
  settle(loop);
  EXPECT_EQ(calls.load(), 2);
}

TEST(EventLoopFds, HandlerRemovingItselfIsNotCalledAgain) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  Pipe pipe;
  std::atomic<int> calls{0};
  auto state = std::make_shared<int>(0);  // owned by the handler: freed on removal
  loop.postAndWait([&] {
    loop.addFd(pipe.readFd(), POLLIN, [&, state](short) {
      loop.removeFd(pipe.readFd());
      ++*state;  // the handler's own captures are still alive after its removal
      ++calls;
    });
  });
  pipe.put(3);  // stays readable: only removal keeps the handler from firing again
  settle(loop);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(state.use_count(), 1) << "the loop released the removed handler";
}

TEST(EventLoopFds, HandlerRemovedByAnotherHandlerInTheSameRoundIsNotCalled) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  Pipe a;
  Pipe b;
  std::atomic<int> aCalls{0};
  std::atomic<int> bCalls{0};
  loop.postAndWait([&] {
    loop.addFd(a.readFd(), POLLIN, [&](short) { ++aCalls; loop.removeFd(a.readFd()); loop.removeFd(b.readFd()); });
    loop.addFd(b.readFd(), POLLIN, [&](short) { ++bCalls; loop.removeFd(a.readFd()); loop.removeFd(b.readFd()); });
    // Both become readable before the next poll, so both are ready in one round.
    a.put();
    b.put();
  });
  settle(loop);
  EXPECT_EQ(aCalls.load() + bCalls.load(), 1) << "a=" << aCalls.load() << " b=" << bCalls.load();
}

TEST(EventLoopFds, HandlerReplacingItselfFinishesAndTheNewOneTakesOver) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  Pipe pipe;
  std::atomic<int> oldCalls{0};
  std::atomic<int> newCalls{0};
  auto oldState = std::make_shared<int>(0);
  loop.postAndWait([&] {
    loop.addFd(pipe.readFd(), POLLIN, [&, oldState](short) {
      loop.addFd(pipe.readFd(), POLLIN, [&](short) {
        pipe.take();
        ++newCalls;
      });
      ++*oldState;  // still alive although replaced
      ++oldCalls;
    });
  });
  pipe.put();
  settle(loop);
  EXPECT_EQ(oldCalls.load(), 1);
  EXPECT_EQ(newCalls.load(), 1);
  EXPECT_EQ(oldState.use_count(), 1);
  loop.postAndWait([&] { loop.removeFd(pipe.readFd()); });
}

TEST(EventLoopFds, ClosedDescriptorIsReportedOnceAndDropped) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  Pipe pipe;
  std::vector<short> events;  // loop thread only
  loop.postAndWait([&] {
    loop.addFd(pipe.readFd(), POLLIN, [&](short revents) { events.push_back(revents); });
    // Closed without removal: poll reports it invalid from now on.
    pipe.closeReadEnd();
  });
  settle(loop);
  std::vector<short> seen;
  loop.postAndWait([&] { seen = events; });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0] & POLLNVAL);
}

// --- postAndWait ----------------------------------------------------------------

TEST(EventLoopPostAndWait, FromAnotherThreadReturnsAfterTheTaskRanOnTheLoopThread) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  Pipe pipe;
  bool attached = false;  // written on the loop thread, read here after the wait
  std::thread::id ranOn;
  loop.postAndWait([&] {
    loop.addFd(pipe.readFd(), POLLIN, [&](short) { pipe.take(); });
    ranOn = std::this_thread::get_id();
    attached = true;
  });
  EXPECT_TRUE(attached);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  loop.postAndWait([&] { EXPECT_EQ(std::this_thread::get_id(), ranOn); loop.removeFd(pipe.readFd()); });
}

TEST(EventLoopPostAndWait, OnTheLoopThreadRunsInline) {
  EventLoop loop;
  // Before run(): the loop thread may attach things through postAndWait.
  bool before = false;
  loop.postAndWait([&] { before = true; });
  EXPECT_TRUE(before);
  EXPECT_EQ(loop.queuedTaskCount(), 0u);

  // From a task while running: inline, without waiting for itself.
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    loop.postAndWait([&] { order.push_back(2); });
    order.push_back(3);
    loop.stop();
  });
  EXPECT_TRUE(runWithin(loop));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoopPostAndWait, TaskExceptionReachesTheCallerAndTheLoopGoesOn) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  EXPECT_THROW(loop.postAndWait([] { throw std::runtime_error("attach failed"); }), std::runtime_error);
  bool ranAfter = false;
  loop.postAndWait([&] { ranAfter = true; });
  EXPECT_TRUE(ranAfter);
}

TEST(EventLoopPostAndWait, WaiterIsReleasedWhenTheLoopIsDestroyedFirst) {
  auto loop = std::make_unique<EventLoop>();  // never run
  std::promise<bool> brokenPromise;
  std::thread waiter([&] {
    try {
      loop->postAndWait([] { ADD_FAILURE() << "a discarded task ran"; });
      brokenPromise.set_value(false);
    } catch (const std::future_error& e) {
      brokenPromise.set_value(e.code() == std::future_errc::broken_promise);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop->queuedTaskCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(loop->queuedTaskCount(), 1u);
  loop.reset();
  auto result = brokenPromise.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  waiter.join();
}

// --- close ----------------------------------------------------------------------

// Waits for a postAndWait() made on another thread; true when it was refused
// with broken_promise, false when its task ran.
bool refusedWithin(std::future<bool>& outcome, std::chrono::seconds limit)
{
    if (outcome.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "postAndWait() still waiting after " << limit.count() << " s";
        return false;
    }
    return outcome.get();
}

std::future<bool> postAndWaitElsewhere(EventLoop& loop, std::thread& thread)
{
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> result = outcome->get_future();
    thread = std::thread([&loop, outcome] {
        try {
            loop.postAndWait([] {});
            outcome->set_value(false);
        } catch (const std::future_error& e) {
            outcome->set_value(e.code() == std::future_errc::broken_promise);
        }
    });
    return result;
}

TEST(EventLoopClose, AClosedLoopReleasesItsWaitersAndRefusesLaterOnes)
{
    EventLoop loop;
    // A run that has ended, as the daemon's does when it stops.
    loop.stop();
    ASSERT_TRUE(runWithin(loop));

    // A caller already waiting for the loop...
    std::thread early;
    std::future<bool> earlyOutcome = postAndWaitElsewhere(loop, early);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (loop.queuedTaskCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(loop.queuedTaskCount(), 1u);
    bool ranQueued = false;
    loop.post([&] { ranQueued = true; });

    loop.close();
    EXPECT_TRUE(refusedWithin(earlyOutcome, 5s));
    EXPECT_EQ(loop.queuedTaskCount(), 0u);

    // ...and one that comes later: refused at once, not queued.
    std::thread late;
    std::future<bool> lateOutcome = postAndWaitElsewhere(loop, late);
    EXPECT_TRUE(refusedWithin(lateOutcome, 5s));
    EXPECT_EQ(loop.queuedTaskCount(), 0u);

    // Plain posts are kept unrun; a later run returns at once; the loop
    // thread itself still runs its own calls inline.
    loop.post([&] { ranQueued = true; });
    EXPECT_TRUE(runWithin(loop, 5s));
    EXPECT_FALSE(ranQueued);
    bool inline_ = false;
    loop.postAndWait([&] { inline_ = true; });
    EXPECT_TRUE(inline_);
    loop.close();  // a second close does nothing

    early.join();
    late.join();
}

// --- thread rules, exceptions, idleness -----------------------------------------

TEST(EventLoopRules, LoopThreadOnlyOperationsAreRefusedElsewhere) {
  EventLoop loop;
  Pipe pipe;
  std::thread other([&] {
    EXPECT_FALSE(loop.isLoopThread());
    EXPECT_THROW(loop.addFd(pipe.readFd(), POLLIN, [](short) {}), std::logic_error);
    EXPECT_THROW(loop.removeFd(pipe.readFd()), std::logic_error);
    EXPECT_THROW(loop.run(), std::logic_error);
  });
  other.join();
  EXPECT_TRUE(loop.isLoopThread());

  loop.post([&] {
    EXPECT_THROW(loop.run(), std::logic_error) << "run() is not re-entrant";
    loop.stop();
  });
  EXPECT_TRUE(runWithin(loop));
}

TEST(EventLoopRules, ExceptionFromAHandlerLeavesRunAndTheLoopStaysUsable) {
  EventLoop loop;
  Pipe pipe;
  int calls = 0;
  loop.addFd(pipe.readFd(), POLLIN, [&](short) {
    pipe.take();
    if (++calls == 1) {
      throw std::runtime_error("handler failed");
    }
  });
  std::vector<int> order;
  loop.post([&] { order.push_back(1); throw std::runtime_error("task failed"); });
  loop.post([&] { order.push_back(2); });
  pipe.put(2);

  EXPECT_THROW(runWithin(loop), std::runtime_error);  // the handler (handlers run before tasks)
  EXPECT_THROW(runWithin(loop), std::runtime_error);  // then the first task
  EXPECT_EQ(order, (std::vector<int>{1}));
  loop.post([&] { loop.stop(); });
  EXPECT_TRUE(runWithin(loop));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(calls, 2);
}

TEST(EventLoopRules, IdleLoopUsesNoCpu) {
  EventLoopThread loopThread;
  EventLoop& loop = loopThread.loop();
  Pipe pipe;
  clockid_t loopCpuClock{};
  loop.postAndWait([&] {
    ASSERT_EQ(::pthread_getcpuclockid(::pthread_self(), &loopCpuClock), 0);
    loop.addFd(pipe.readFd(), POLLIN, [&](short) { pipe.take(); });
  });
  auto cpuNow = [&] {
    timespec ts{};
    EXPECT_EQ(::clock_gettime(loopCpuClock, &ts), 0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpuNow();
  std::this_thread::sleep_for(200ms);
  const auto used = cpuNow() - before;
  // A loop that spins would use most of the 200 ms; a blocked one close to 0.
  EXPECT_LT(used, 20ms) << std::chrono::duration_cast<std::chrono::microseconds>(used).count() << " us";
  loop.postAndWait([&] { loop.removeFd(pipe.readFd()); });
}

}  // namespace
