#pragma once

// The clock of the hot-plug removal debounce and of the retired-context
// hold-off: when a removal or a release becomes due and how the waiting
// thread waits for it. The service uses the steady clock; tests may drive
// their own.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace device_helper {

class HotplugDebounceClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~HotplugDebounceClock() = default;

    virtual TimePoint now() const = 0;
    // Waits on `cv` (with `lock` held on entry and on return) until `deadline`
    // on this clock, a notification, or a spurious wake-up.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) const = 0;
};

class SteadyHotplugDebounceClock final : public HotplugDebounceClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) const override
    {
        cv.wait_until(lock, deadline);
    }
};

}  // namespace device_helper
