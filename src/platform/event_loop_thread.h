#pragma once
// An EventLoop running on a thread of its own, for code that needs a loop
// thread other than the caller's (tests of components that attach to the
// daemon's loop, helpers that serve descriptors in the background). An
// exception escaping a handler or task of this loop ends the process.

#include <future>
#include <memory>
#include <thread>

#include "platform/event_loop.h"

namespace ov::platform {

class EventLoopThread {
public:
    // Starts the thread, which constructs its loop and runs it; returns once the
    // loop exists. Throws what the loop's construction throws.
    EventLoopThread();
    // Stops the loop, joins the thread, then destroys the loop (discarding the
    // tasks still queued).
    ~EventLoopThread();

    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    // The loop; valid for the life of this object. Stopping it ends the thread.
    EventLoop& loop() { return *loop_; }

private:
    void loopThreadFunc(std::promise<std::unique_ptr<EventLoop>>& created);

    std::unique_ptr<EventLoop> loop_;
    std::thread thread_;
};

}  // namespace ov::platform
