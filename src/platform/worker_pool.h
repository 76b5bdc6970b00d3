#pragma once
// WorkerPool: an elastic set of threads that run posted tasks in post order
// (FIFO). The daemon shares one pool between the per-connection serial queues
// and the work that must not hold up a connection (device opens).
//
// Thread rules
// - post() may be called from any thread, including from tasks of this pool.
// - A thread is started when a task is posted while no thread of the pool is
//   idle, up to maxThreads; with all of them busy the task waits in the queue.
//   A thread that has found no work for idleLinger ends, so an idle pool holds
//   no threads. Every thread carries the pool's name (cut to 15 characters).
// - Tasks run with no lock of the pool held: a task may post to this pool.
// - An exception thrown by a task is caught and logged to standard error; the
//   thread goes on with the next task.
// - shutdown() stops accepting tasks, lets the threads run every task already
//   queued (tasks those tasks post are refused), and joins all threads. It may
//   be called from any thread except a thread of this pool (it would join
//   itself; that throws std::logic_error). Calls after the first, and calls
//   running at the same time, return once the pool is shut down.
// - The destructor calls shutdown(), so the pool must not be destroyed by one
//   of its own tasks. Whoever posts must be done posting, or cope with a
//   refused post, before the pool is destroyed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace ov::platform {

class WorkerPool {
public:
    using Task = std::function<void()>;

    // No thread is started before the first post(). maxThreads 0 counts as 1.
    WorkerPool(std::string name, std::size_t maxThreads, std::chrono::milliseconds idleLinger);
    // Calls shutdown(). Not from a task of this pool.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task`; it runs on a thread of the pool after the tasks posted
    // before it have been taken. Returns false, without queuing, once
    // shutdown() has begun. Throws std::system_error when no thread exists and
    // none can be started (the task is then not queued either). Any thread.
    bool post(Task task);

    // Stops accepting, runs what is queued, joins every thread. Idempotent.
    // Any thread except this pool's own (std::logic_error).
    void shutdown();

    // Whether the calling thread is one of this pool's. Any thread.
    bool isPoolThread() const;

    // Threads alive (busy or idle), idle threads, and tasks waiting to be
    // taken: for diagnostics and tests. Any thread.
    std::size_t threadCount() const;
    std::size_t idleThreadCount() const;
    std::size_t queuedTaskCount() const;

    const std::string& name() const { return name_; }

private:
    using ThreadList = std::list<std::thread>;

    // Body of every thread; `self` is its own entry in threads_.
    void workerThreadFunc(ThreadList::iterator self);
    // Joins the threads that ended on their own. Called with mutex_ not held.
    void reapFinishedThreads();

    const std::string name_;
    const std::size_t maxThreads_;
    const std::chrono::milliseconds idleLinger_;

    // Guards every field below. Never held while a task runs or a thread is
    // joined. The only lock of the pool; taken after any lock of a caller
    // (a serial queue posts while holding its own).
    mutable std::mutex mutex_;
    std::condition_variable workAvailable_;  // a task was queued, or shutdown began
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::size_t idleThreads_ = 0;  // threads waiting for a task
    // Threads alive. A thread that ends on its own (idle too long) moves its
    // entry to finished_, for the next post() or shutdown() to join; threads
    // ending in shutdown leave theirs to shutdown().
    ThreadList threads_;
    ThreadList finished_;

    // Held by shutdown() for its whole run, so that concurrent calls all
    // return only once every thread is joined. Taken before mutex_.
    std::mutex shutdownMutex_;
};

}  // namespace ov::platform
