#pragma once

// The default logger captured line by line, for tests that check what the
// device service logs and wait for it: each line with its level, its text and
// the instant it was written, and a gate that holds a logging thread at a
// chosen line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace test_support {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long a test waits for something the service is about to do.
inline constexpr std::chrono::milliseconds kWaitTimeout{15000};

struct LogLine {
    SteadyTime when;
    spdlog::level::level_enum level = spdlog::level::info;
    std::string message;  // as logged
    std::string text;  // "[level] message", the level as spdlog names it ("info", "warning", ...)
};

// Installs a logger named "device_helper" at debug level that records every
// line, as the default logger for the life of the object. Construct it
// before the service, which takes the default logger at construction.
//
// Lines are matched in two ways: a fragment against the whole text ("[info]
// [openDevice] ..." contains both "[info] [openDevice]" and "[openDevice]"),
// an exact line against the message alone. Any thread may log and read.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    size_t size() const;
    // The text of every line.
    std::vector<std::string> texts() const;
    // Lines whose text contains `fragment`, as records and as texts.
    std::vector<LogLine> linesWith(const std::string& fragment) const;
    std::vector<std::string> matching(const std::string& fragment) const;
    size_t count(const std::string& fragment) const;
    // Waits until `n` lines containing `fragment` have been logged.
    bool waitFor(const std::string& fragment, size_t n = 1, std::chrono::milliseconds timeout = kWaitTimeout) const;
    // When the first line containing `fragment` was written, if any.
    bool firstTime(const std::string& fragment, SteadyTime& when) const;

    // Lines whose message is exactly `message`.
    size_t countLine(const std::string& message) const;
    bool waitForLine(const std::string& message, size_t n = 1, std::chrono::milliseconds timeout = kWaitTimeout) const;

    // The first thread that logs a line containing `trigger` stays inside the
    // log call until a line containing `release` has been logged by another
    // thread (at most twice kWaitTimeout). waitUntilHeld() returns once that
    // thread is held.
    void holdAt(const std::string& trigger, const std::string& release);
    bool waitUntilHeld(std::chrono::milliseconds timeout = kWaitTimeout) const;

    // Called by the capture's sink for every line.
    void record(spdlog::level::level_enum level, std::string message);

private:
    size_t countMatches(const std::function<bool(const LogLine&)>& matches) const;  // mutex_ held
    bool waitForMatches(const std::function<bool(const LogLine&)>& matches, size_t n,
                        std::chrono::milliseconds timeout) const;

    // Guards every member below; the leaf lock of the tests (nothing is
    // called while it is held).
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogLine> lines_;
    std::string trigger_;
    std::string release_;
    bool held_ = false;
    bool released_ = false;
    // Restored at destruction.
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace test_support
