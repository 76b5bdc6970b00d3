#pragma once

// The open watchdog: ends the process when one camera open pipeline (an open,
// or a stream start's USB handle recovery) runs too long. Private to the
// device service's sources.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "framework/thread/mutex.h"
#include "platform/log_text.h"

namespace device_helper {

// Life of one open pipeline before the process is ended.
inline constexpr std::chrono::seconds kOpenWatchdogTimeout{12};

// Ends the whole process when an open pipeline runs for longer than
// kOpenWatchdogTimeout: a wedged USB stack cannot be recovered from inside,
// and the supervisor starts a fresh daemon. Lives exactly as long as one
// pipeline.
class ScopedUvcOpenWatchdog {
public:
    ScopedUvcOpenWatchdog(std::shared_ptr<spdlog::logger> logger, std::string deviceId)
        : logger(std::move(logger)), deviceId(std::move(deviceId)), thread(&ScopedUvcOpenWatchdog::watch, this)
    {
    }

    ~ScopedUvcOpenWatchdog()
    {
        {
            ov::MutexLocker lock(mutex);
            done = true;
        }
        cv.notify_all();
        thread.join();
    }

    ScopedUvcOpenWatchdog(const ScopedUvcOpenWatchdog&) = delete;
    ScopedUvcOpenWatchdog& operator=(const ScopedUvcOpenWatchdog&) = delete;

private:
    void watch()
    {
        ov::MutexLocker lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + kOpenWatchdogTimeout;
        if (cv.wait_until(lock, deadline, [this]() OV_REQUIRES(mutex) { return done; })) {
            return;
        }
        if (logger) {
            logger->critical(
                "[openDevice] open pipeline timed out after {}s for {}; terminating wedged helper for launchd "
                "recovery",
                kOpenWatchdogTimeout.count(), ov::platform::logText(deviceId));
            logger->flush();
        }
        std::_Exit(1);
    }

    // Declaration order matters: the thread starts last, with the rest set.
    std::shared_ptr<spdlog::logger> logger;
    std::string deviceId;
    ov::Mutex mutex;
    ov::ConditionVariable cv;
    bool done OV_GUARDED_BY(mutex) = false;
    std::thread thread;
};

}  // namespace device_helper
