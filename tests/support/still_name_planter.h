#pragma once

// What a user who wants another user's pictures does in a directory both may
// write: make every name a still may get before the daemon does. A still's
// name carries the wall-clock millisecond it was taken at, so a planter keeps
// those names taken for each millisecond from a little before it starts and
// always a second ahead of the clock, until it is stopped: however long the
// daemon takes to handle a still, its name was taken before it came.
//
// Thread rules: the planter plants on a thread of its own; construct, stop
// and read it on one thread, the results only once stopped.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// The 17 digits a still taken at `when` carries in its name: local time,
// YYYYMMDDhhmmss and milliseconds.
inline std::string stillStamp(std::chrono::system_clock::time_point when)
{
    const auto sinceEpoch = when.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    const long millis =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

class StillNamePlanter {
public:
    // For each millisecond's stamp, `namesAt(stamp)` are the names to take
    // and `plant(name)` takes one (false when it cannot).
    StillNamePlanter(std::function<std::vector<std::string>(const std::string& stamp)> namesAt,
                     std::function<bool(const std::string& name)> plant)
        : namesAt_(std::move(namesAt)), plant_(std::move(plant)),
          next_(std::chrono::system_clock::now() - std::chrono::milliseconds(200)), thread_([this] {
              while (!stop_.load()) {
                  plantUntil(std::chrono::system_clock::now() + std::chrono::seconds(1));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~StillNamePlanter() { stop(); }
    StillNamePlanter(const StillNamePlanter&) = delete;
    StillNamePlanter& operator=(const StillNamePlanter&) = delete;

    void stop()
    {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Once stopped: the names taken, and whether any could not be.
    const std::set<std::string>& planted() const { return planted_; }
    bool failed() const { return failed_; }

private:
    void plantUntil(std::chrono::system_clock::time_point until)
    {
        for (; next_ < until; next_ += std::chrono::milliseconds(1)) {
            for (const std::string& name : namesAt_(stillStamp(next_))) {
                if (plant_(name)) {
                    planted_.insert(name);
                } else {
                    failed_ = true;
                }
            }
        }
    }

    const std::function<std::vector<std::string>(const std::string&)> namesAt_;
    const std::function<bool(const std::string&)> plant_;
    std::chrono::system_clock::time_point next_;  // planter thread
    std::set<std::string> planted_;  // planter thread; read once stopped
    bool failed_ = false;  // likewise
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace test_support
