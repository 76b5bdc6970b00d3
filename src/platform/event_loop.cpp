#include "platform/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ov::platform {
namespace {

// Outcome of a postAndWait() call, shared by the waiting caller and the call
// in the queue.
class Completion {
public:
    void finish(bool ran, std::exception_ptr error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return;
        }
        finished_ = true;
        ran_ = ran;
        error_ = std::move(error);
        done_.notify_all();
    }

    // Returns once the call has run, rethrowing what it threw; throws
    // std::future_error (broken_promise) when it was discarded unrun.
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return finished_; });
        if (!ran_) {
            throw std::future_error(std::future_errc::broken_promise);
        }
        // Taken out, so the exception is released by this thread alone.
        if (std::exception_ptr error = std::move(error_)) {
            lock.unlock();
            std::rethrow_exception(std::move(error));
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool ran_ = false;
    std::exception_ptr error_;
};

// The queued side of a postAndWait() call. Destroyed without having run (the
// loop discards its queue), it reports the call as abandoned.
class WaitedCall {
public:
    WaitedCall(EventLoop::Task task, std::shared_ptr<Completion> completion)
        : task_(std::move(task)), completion_(std::move(completion))
    {
    }
    ~WaitedCall() { completion_->finish(false, nullptr); }
    WaitedCall(const WaitedCall&) = delete;
    WaitedCall& operator=(const WaitedCall&) = delete;

    void run()
    {
        std::exception_ptr error;
        {
            // The task and its captures are gone before the caller resumes.
            EventLoop::Task task = std::move(task_);
            try {
                task();
            } catch (...) {
                error = std::current_exception();
            }
        }
        completion_->finish(true, std::move(error));
    }

private:
    EventLoop::Task task_;
    std::shared_ptr<Completion> completion_;
};

}  // namespace

EventLoop::EventLoop() : loopThread_(std::this_thread::get_id())
{
    wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeFd_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

EventLoop::~EventLoop()
{
    // Queued tasks are destroyed without running, outside the lock: their
    // captures may themselves post (a broken promise wakes its waiter).
    std::deque<Task> discarded;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        discarded.swap(tasks_);
    }
    discarded.clear();
    watches_.clear();
}

void EventLoop::requireLoopThread(const char* operation) const
{
    if (!isLoopThread()) {
        throw std::logic_error(std::string("EventLoop::") + operation + " called off the loop thread");
    }
}

void EventLoop::addFd(int fd, short events, FdHandler handler)
{
    requireLoopThread("addFd");
    auto watch = std::make_shared<Watch>(Watch{fd, events, std::move(handler)});
    auto [it, inserted] = watches_.try_emplace(fd, watch);
    if (!inserted) {
        it->second->active = false;
        it->second = std::move(watch);
    }
}

void EventLoop::removeFd(int fd)
{
    requireLoopThread("removeFd");
    auto it = watches_.find(fd);
    if (it == watches_.end()) {
        return;
    }
    // A handler running right now keeps its Watch alive through the round's
    // own reference; the flag keeps it from being called again.
    it->second->active = false;
    watches_.erase(it);
}

void EventLoop::post(Task task)
{
    // Waking under the lock (a non-blocking write) means a post is complete,
    // wake-up included, once its task can be seen in the queue.
    std::lock_guard<std::mutex> lock(tasksMutex_);
    tasks_.push_back(std::move(task));
    wake();
}

bool EventLoop::postUnlessClosed(Task& task)
{
    std::lock_guard<std::mutex> lock(tasksMutex_);
    if (closed_) {
        return false;
    }
    tasks_.push_back(std::exchange(task, Task{}));
    wake();
    return true;
}

void EventLoop::postAndWait(Task task)
{
    if (isLoopThread()) {
        task();
        return;
    }
    auto completion = std::make_shared<Completion>();
    // The queue holds the only reference to the call: discarding it (at
    // close() or destruction) releases this caller. Refused by a closed loop,
    // it goes at once, with the same effect.
    {
        Task queued = [call = std::make_shared<WaitedCall>(std::move(task), completion)] { call->run(); };
        postUnlessClosed(queued);
    }
    completion->wait();
}

void EventLoop::close()
{
    requireLoopThread("close");
    if (running_) {
        throw std::logic_error("EventLoop::close called inside run");
    }
    std::deque<Task> discarded;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        closed_ = true;
        discarded.swap(tasks_);
    }
    // Outside the lock: a discarded postAndWait() call wakes its waiter, and
    // captures may post.
    discarded.clear();
}

std::size_t EventLoop::queuedTaskCount() const
{
    std::lock_guard<std::mutex> lock(tasksMutex_);
    return tasks_.size();
}

void EventLoop::stop()
{
    stopRequested_.store(true);
    wake();
}

void EventLoop::wake()
{
    const std::uint64_t one = 1;
    ssize_t rc;
    do {
        rc = ::write(wakeFd_.get(), &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
    // EAGAIN means the counter is already non-zero: the loop is awake anyway.
}

void EventLoop::drainWakeups()
{
    std::uint64_t count = 0;
    ssize_t rc;
    do {
        rc = ::read(wakeFd_.get(), &count, sizeof count);
    } while (rc < 0 && errno == EINTR);
}

void EventLoop::run()
{
    requireLoopThread("run");
    if (running_) {
        throw std::logic_error("EventLoop::run is not re-entrant");
    }
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        if (closed_) {
            return;
        }
    }
    running_ = true;
    struct RunningReset {
        bool& running;
        ~RunningReset() { running = false; }
    } reset{running_};

    while (!stopRequested_.exchange(false)) {
        pollOnce();
        if (!stopRequested_.load()) {
            runQueuedTasks();
        }
    }
}

void EventLoop::pollOnce()
{
    // The round's own references keep every handler alive while it runs, even
    // when it removes or replaces itself.
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Watch>> round;
    fds.reserve(watches_.size() + 1);
    round.reserve(watches_.size());
    fds.push_back(pollfd{wakeFd_.get(), POLLIN, 0});
    for (const auto& [fd, watch] : watches_) {
        fds.push_back(pollfd{fd, watch->events, 0});
        round.push_back(watch);
    }

    if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
            return;
        }
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[0].revents != 0) {
        drainWakeups();
    }

    for (std::size_t i = 1; i < fds.size(); ++i) {
        const short revents = fds[i].revents;
        const std::shared_ptr<Watch>& watch = round[i - 1];
        if (revents == 0 || !watch->active) {
            continue;
        }
        if ((revents & POLLNVAL) != 0) {
            removeFd(watch->fd);
        }
        watch->handler(revents);
        if (stopRequested_.load()) {
            return;
        }
    }
}

void EventLoop::runQueuedTasks()
{
    std::size_t count;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        count = tasks_.size();
    }
    for (; count > 0; --count) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        if (stopRequested_.load()) {
            return;
        }
    }
}

}  // namespace ov::platform
