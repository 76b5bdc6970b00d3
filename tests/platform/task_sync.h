#pragma once
// Small synchronisation aids for the executor tests: a gate that holds tasks
// until the test opens it, and a bounded wait for a condition. Every wait is
// bounded so that a fault shows as a failed expectation, not a hung test.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ov::platform::test {

constexpr std::chrono::seconds kPatience{10};

class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

    // True once the gate is open; false when it stayed shut for kPatience.
    bool pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, kPatience, [this] { return open_; });
    }

private:
    std::mutex mutex_;  // guards open_
    std::condition_variable opened_;
    bool open_ = false;
};

// Polls `condition` until it holds or `patience` has passed.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ov::platform::test
