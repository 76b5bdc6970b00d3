#include "platform/serial_queue.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/worker_pool.h"

namespace ov::platform {

// What a queue and the pool task running it share.
struct SerialQueueState {
    SerialQueueState(WorkerPool& pool, std::string name) : pool(pool), name(std::move(name)) { }

    WorkerPool& pool;
    const std::string name;

    // Guards every field below. Held while handing the queue to the pool
    // (queue lock before the pool's lock); never while a task runs.
    mutable std::mutex mutex;
    std::condition_variable progressed;  // a task finished; drain() waits on it
    std::list<SerialQueue::Task> tasks;  // a list: an empty one allocates nothing
    bool closed = false;
    // The queue is in the pool's queue or running on a pool thread. Whenever
    // tasks is not empty, this is true.
    bool scheduled = false;
    std::uint64_t accepted = 0;  // tasks taken by post()
    std::uint64_t finished = 0;  // tasks that have run (or thrown)
    std::size_t drainWaiters = 0;
};

namespace {

// The queue whose task this thread is running; null outside such tasks.
thread_local const SerialQueueState* tCurrentQueue = nullptr;

void runQueue(const std::shared_ptr<SerialQueueState>& state);

// Puts the queue into its pool's queue. Called with state->mutex held.
bool handToPool(const std::shared_ptr<SerialQueueState>& state)
{
    return state->pool.post([state] { runQueue(state); });
}

void runTask(const SerialQueueState& state, const SerialQueue::Task& task)
{
    try {
        task();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[SerialQueue %s] task threw: %s\n", state.name.c_str(), error.what());
    } catch (...) {
        std::fprintf(stderr, "[SerialQueue %s] task threw a non-standard exception\n", state.name.c_str());
    }
}

// Runs up to kBatchSize tasks of the queue on the calling pool thread, then
// hands the rest back to the pool behind whatever it queued meanwhile.
void runQueue(const std::shared_ptr<SerialQueueState>& state)
{
    const SerialQueueState* const outer = tCurrentQueue;
    tCurrentQueue = state.get();

    std::size_t ran = 0;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        if (state->tasks.empty()) {
            state->scheduled = false;
            break;
        }
        if (ran == SerialQueue::kBatchSize) {
            ran = 0;
            if (handToPool(state)) {
                break;
            }
            // The pool is shutting down and takes nothing more: finish here,
            // so no accepted task is lost.
        }
        std::list<SerialQueue::Task> next;
        next.splice(next.end(), state->tasks, state->tasks.begin());
        lock.unlock();
        runTask(*state, next.front());
        next.clear();  // captures go before the lock is taken again
        lock.lock();
        ++state->finished;
        ++ran;
        if (state->drainWaiters > 0) {
            state->progressed.notify_all();
        }
    }
    lock.unlock();
    tCurrentQueue = outer;
}

}  // namespace

SerialQueue::SerialQueue(WorkerPool& pool, std::string name)
    : state_(std::make_shared<SerialQueueState>(pool, std::move(name)))
{
}

SerialQueue::~SerialQueue()
{
    close();
    drain();
}

bool SerialQueue::post(Task task)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) {
        return false;
    }
    if (!state_->scheduled) {
        // The run waits for this lock, so it finds the task queued below.
        if (!handToPool(state_)) {
            return false;
        }
        state_->scheduled = true;
    }
    state_->tasks.push_back(std::move(task));
    ++state_->accepted;
    return true;
}

void SerialQueue::close()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
}

void SerialQueue::drain()
{
    if (isCurrent()) {
        throw std::logic_error("SerialQueue::drain called from a task of queue " + state_->name);
    }
    std::unique_lock<std::mutex> lock(state_->mutex);
    const std::uint64_t target = state_->accepted;
    ++state_->drainWaiters;
    state_->progressed.wait(lock, [this, target] { return state_->finished >= target; });
    --state_->drainWaiters;
}

bool SerialQueue::isCurrent() const
{
    return tCurrentQueue == state_.get();
}

std::size_t SerialQueue::queuedTaskCount() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tasks.size();
}

const std::string& SerialQueue::name() const
{
    return state_->name;
}

}  // namespace ov::platform
