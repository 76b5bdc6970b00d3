#pragma once
// The daemon's main-thread event loop: poll(2) over registered descriptors,
// plus an eventfd that wakes the loop for tasks posted from any thread.
//
// Thread rules
// - The loop belongs to the thread that constructs it (its loop thread), like
//   a run loop belongs to its thread. run() is called on that thread only.
// - addFd() and removeFd() are called on the loop thread only: from a handler,
//   from a posted task, or by the loop thread before or between runs. Other
//   threads go through post() or postAndWait(). A call from another thread
//   throws std::logic_error.
// - post(), postAndWait() and stop() may be called from any thread, including
//   from handlers and tasks.
// - Handlers and tasks run on the loop thread, one at a time, with no lock of
//   the loop held: they may call any operation of the loop.
// - Removing a descriptor inside its own handler or another one is safe: the
//   removed handler is not called again, not even later in the same poll round
//   (its std::function is kept alive until the running handler returns).
//   Adding a descriptor that is already registered replaces its events and
//   handler; the new handler is first called in the next round.
// - Close a descriptor only after removing it. A descriptor that poll reports
//   as invalid (POLLNVAL) is removed and its handler called once with that
//   event, so a forgotten removal cannot make the loop spin.
// - Posted tasks run in the order they were posted (FIFO). A task posted while
//   a round runs its tasks waits for the next round, so a task that posts
//   itself again cannot starve the descriptors.
// - stop() ends one run(): the one in progress, or else the next one to start
//   (which then returns at once). run() returns as soon as the handler or task
//   in progress returns; tasks still queued stay queued and are run by the next
//   run(). Tasks still queued when the loop is destroyed are destroyed without
//   running; a postAndWait() waiting on one of them then throws.
// - close() ends the loop's service for good, for an owner whose last run()
//   has returned (the daemon's shutdown): the tasks still queued are
//   destroyed unrun, and a postAndWait() from another thread, waiting or
//   still to come, throws at once instead of waiting for a run that will
//   never be. So a thread that needs the loop cannot hold up a shutdown that
//   waits for that thread. Later post()s are kept unrun and destroyed with the
//   loop; a later run() returns at once.
// - An exception thrown by a handler or a post()ed task leaves run() on the
//   loop thread; the loop stays usable and run() may be called again. (A
//   postAndWait() task's exception goes to its caller instead.)
// - The loop must outlive every thread that may still post to it or stop it,
//   and is destroyed when no thread runs it (on any thread).

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"

namespace ov::platform {

class EventLoop {
public:
    // Called on the loop thread with the poll(2) revents of the descriptor.
    using FdHandler = std::function<void(short revents)>;
    using Task = std::function<void()>;

    // Binds the loop to the calling thread. Throws std::system_error when no
    // eventfd can be created.
    EventLoop();
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Watches `fd` for `events` (POLLIN, POLLOUT, ...). Loop thread only.
    void addFd(int fd, short events, FdHandler handler);
    // Stops watching `fd`; no effect when it is not registered. Loop thread only.
    void removeFd(int fd);

    // Queues `task` to run on the loop thread. Any thread.
    void post(Task task);

    // Runs `task` on the loop thread and returns once it has run. On the loop
    // thread itself the task runs inline. From another thread the caller blocks
    // until the loop runs the task (so the loop must be running or about to
    // run); an exception thrown by the task is rethrown to the caller, and
    // std::future_error (broken_promise) is thrown if the loop is closed or
    // destroyed with the task still queued, or was closed before. Any thread.
    void postAndWait(Task task);

    // Runs until stop(). Loop thread only; not re-entrant. Throws
    // std::system_error when poll(2) fails for another reason than a signal.
    void run();

    // Ends the run in progress, or the next one. Any thread.
    void stop();

    // Ends the loop's service for good (see the rules above). Loop thread
    // only, outside run(); a second call does nothing.
    void close();

    // Number of tasks posted and not yet started (for diagnostics). Any thread.
    std::size_t queuedTaskCount() const;

    // Whether the calling thread is the loop thread.
    bool isLoopThread() const { return std::this_thread::get_id() == loopThread_; }

private:
    struct Watch {
        int fd;
        short events;
        FdHandler handler;
        bool active = true;  // cleared by removal or replacement
    };

    void requireLoopThread(const char* operation) const;
    // Queues `task` unless the loop is closed; false (the task left with the
    // caller) when it is.
    bool postUnlessClosed(Task& task);
    void wake();
    void drainWakeups();
    void pollOnce();
    void runQueuedTasks();

    const std::thread::id loopThread_;
    UniqueFd wakeFd_;
    bool running_ = false;  // loop thread only

    // Loop thread only; a std::map keeps poll's descriptor order stable.
    std::map<int, std::shared_ptr<Watch>> watches_;

    mutable std::mutex tasksMutex_;
    std::deque<Task> tasks_;  // guarded by tasksMutex_
    bool closed_ = false;  // guarded by tasksMutex_
    std::atomic<bool> stopRequested_{false};
};

}  // namespace ov::platform
