#include "platform/worker_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ov::platform {
namespace {

// The pool whose thread this is; null on every other thread.
thread_local const WorkerPool* tCurrentPool = nullptr;

// Linux limits a thread name to 15 characters.
std::string threadName(const std::string& name)
{
    return name.substr(0, 15);
}

}  // namespace

WorkerPool::WorkerPool(std::string name, std::size_t maxThreads, std::chrono::milliseconds idleLinger)
    : name_(std::move(name)), maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleLinger_(idleLinger)
{
}

WorkerPool::~WorkerPool()
{
    shutdown();
}

bool WorkerPool::post(Task task)
{
    reapFinishedThreads();

    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return false;
    }
    tasks_.push_back(std::move(task));
    // More tasks waiting than idle threads to take them: one more thread, so
    // a task never waits behind a busy thread while the pool may grow.
    if (tasks_.size() > idleThreads_ && threads_.size() < maxThreads_) {
        const ThreadList::iterator self = threads_.emplace(threads_.end());
        try {
            // The new thread first takes mutex_, so it sees its entry filled.
            *self = std::thread(&WorkerPool::workerThreadFunc, this, self);
        } catch (const std::system_error& error) {
            threads_.erase(self);
            if (threads_.empty()) {
                // Nobody would ever run it.
                tasks_.pop_back();
                throw;
            }
            std::fprintf(stderr, "[WorkerPool %s] cannot start a thread (%s); the task waits for a busy one\n",
                         name_.c_str(), error.what());
        }
    }
    if (idleThreads_ > 0) {
        workAvailable_.notify_one();
    }
    return true;
}

void WorkerPool::shutdown()
{
    if (isPoolThread()) {
        throw std::logic_error("WorkerPool::shutdown called from a thread of pool " + name_);
    }
    std::lock_guard<std::mutex> shutdownLock(shutdownMutex_);
    ThreadList toJoin;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // From here on no thread moves its own entry and none is started.
        toJoin.splice(toJoin.end(), threads_);
        toJoin.splice(toJoin.end(), finished_);
    }
    workAvailable_.notify_all();
    for (std::thread& thread : toJoin) {
        thread.join();
    }
}

bool WorkerPool::isPoolThread() const
{
    return tCurrentPool == this;
}

std::size_t WorkerPool::threadCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

std::size_t WorkerPool::idleThreadCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return idleThreads_;
}

std::size_t WorkerPool::queuedTaskCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void WorkerPool::reapFinishedThreads()
{
    ThreadList ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(finished_);
    }
    // Each of these has left the pool's lock for the last time and is only
    // returning, so the joins are short.
    for (std::thread& thread : ended) {
        thread.join();
    }
}

void WorkerPool::workerThreadFunc(ThreadList::iterator self)
{
    tCurrentPool = this;
    ::pthread_setname_np(::pthread_self(), threadName(name_).c_str());

    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) {
                return;  // shutdown() holds this thread's entry and joins it
            }
            ++idleThreads_;
            const bool woken =
                workAvailable_.wait_for(lock, idleLinger_, [this] { return stopping_ || !tasks_.empty(); });
            --idleThreads_;
            if (!woken) {
                finished_.splice(finished_.end(), threads_, self);
                return;
            }
            continue;
        }
        {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "[WorkerPool %s] task threw: %s\n", name_.c_str(), error.what());
            } catch (...) {
                std::fprintf(stderr, "[WorkerPool %s] task threw a non-standard exception\n", name_.c_str());
            }
            // The task and its captures go here, before the lock is taken
            // again: their destructors may post.
        }
        lock.lock();
    }
}

}  // namespace ov::platform
