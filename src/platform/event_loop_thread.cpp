/*
 * Builds an EventLoop on a new thread, passes its ownership to the constructor through a promise
 * and runs it there.
 */
#include "platform/event_loop_thread.h"

#include <exception>
#include <future>

namespace ov::platform {

EventLoopThread::EventLoopThread()
{
    std::promise<std::unique_ptr<EventLoop>> created;
    std::future<std::unique_ptr<EventLoop>> ready = created.get_future();
    thread_ = std::thread(&EventLoopThread::loopThreadFunc, this, std::ref(created));
    try {
        loop_ = ready.get();
    } catch (...) {
        // A std::thread still joinable when destroyed would call std::terminate.
        thread_.join();
        throw;
    }
}

EventLoopThread::~EventLoopThread()
{
    // If run() has not begun yet, the request stays set and run() returns at once.
    loop_->stop();
    thread_.join();
    loop_.reset();
}

void EventLoopThread::loopThreadFunc(std::promise<std::unique_ptr<EventLoop>>& created)
{
    EventLoop* loop = nullptr;
    try {
        // Built here because the loop binds to its constructing thread.
        auto owned = std::make_unique<EventLoop>();
        loop = owned.get();
        created.set_value(std::move(owned));
    } catch (...) {
        created.set_exception(std::current_exception());
        return;
    }
    // `created` belongs to the constructor's frame and is gone from here on.
    loop->run();
}

}  // namespace ov::platform
