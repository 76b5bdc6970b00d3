#pragma once
// SerialQueue: tasks that run one at a time, in post order, on threads they
// borrow from a WorkerPool. The daemon gives each client connection one for
// its calls and one for its frame notices: a client's calls stay in order,
// and a slow client holds up nobody else. A queue holds no thread of its own;
// an idle one is a small object, so hundreds of them cost almost nothing.
//
// Thread rules
// - post(), close() and drain() may be called from any thread; drain() not
//   from a task of this queue (it would wait for itself: std::logic_error).
// - A queue runs at most one task at a time, and the tasks of one queue run in
//   the order they were posted, though not always on the same thread. Tasks of
//   different queues run at the same time on different threads of the pool.
// - A queue with work occupies one pool thread for a few tasks, then goes to
//   the back of the pool's queue, so one busy queue cannot starve the others.
// - Tasks run with no lock of the queue held: a task may post to its own queue
//   or any other.
// - An exception thrown by a task is caught and logged to standard error; the
//   queue goes on with the next task.
// - The pool must outlive the queue. A task accepted by post() always runs:
//   when the pool shuts down, the queue finishes its tasks on the pool thread
//   that holds it. When the pool has already stopped accepting and the queue
//   is idle, post() refuses the task.
// - The destructor closes and drains: it waits for every accepted task. It
//   must therefore not run inside a task of this queue.
// - drain() called from a task of another queue blocks that pool thread
//   meanwhile; with every thread of the pool draining, nothing would run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ov::platform {

class WorkerPool;
struct SerialQueueState;

class SerialQueue {
public:
    using Task = std::function<void()>;

    // `pool` is borrowed and must outlive this queue; `name` appears in logs.
    SerialQueue(WorkerPool& pool, std::string name);
    // close(), then drain(). Not from a task of this queue.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues `task` behind the tasks posted before it. Returns false, without
    // queuing, once close() was called, or when the queue would have to be
    // handed to its pool and the pool has begun shutting down. Any thread.
    bool post(Task task);

    // Refuses every later post(); tasks already accepted still run. Any thread.
    void close();

    // Returns once every task accepted before the call has run (later ones may
    // still be queued). Throws std::logic_error when called from a task of
    // this queue. Any other thread.
    void drain();

    // Whether the calling thread is running a task of this queue. Any thread.
    bool isCurrent() const;

    // Tasks accepted and not yet started: for diagnostics and tests. Any thread.
    std::size_t queuedTaskCount() const;

    const std::string& name() const;

    // A queue with work occupies a pool thread for at most this many tasks
    // before it lets the tasks queued in the pool meanwhile run.
    static constexpr std::size_t kBatchSize = 4;

private:
    // Shared with the pool task that runs the queue, so a run that is just
    // finishing never touches a destroyed queue.
    std::shared_ptr<SerialQueueState> state_;
};

}  // namespace ov::platform
