#include "retired_contexts.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/process/device/uvc/uvc_library_context.h"

namespace device_helper {

RetiredContexts::RetiredContexts(const HotplugDebounceClock& clock, std::shared_ptr<spdlog::logger> logger)
    : clock_(clock), logger_(std::move(logger)), retiredReleaseNotBefore(std::chrono::steady_clock::now())
{
}

RetiredContexts::~RetiredContexts() = default;

void RetiredContexts::retireUvcContext(std::unique_ptr<UvcLibraryContext> context)
{
    if (!context) {
        return;
    }
    {
        ov::MutexLocker lock(retiredMutex);
        retiredContexts.push_back(std::move(context));
        retiredReleaseNotBefore = clock_.now() + kRetireQuietTime;
    }
    retiredCv.notify_one();
}

void RetiredContexts::noteUvcHotplugEvent(bool arrived)
{
    {
        ov::MutexLocker lock(retiredMutex);
        retiredReleaseNotBefore = clock_.now() + (arrived ? kArrivalQuietTime : kRetireQuietTime);
    }
    retiredCv.notify_one();
}

void RetiredContexts::releaseRetiredUvcContextsBeforeOpen()
{
    std::deque<std::unique_ptr<UvcLibraryContext>> released;
    {
        ov::MutexLocker lock(retiredMutex);
        const TimePoint giveUpAt = clock_.now() + kRetiredReleaseMaxWait;
        while (!retiredContexts.empty()) {
            const TimePoint notBefore = retiredReleaseNotBefore;
            const TimePoint now = clock_.now();
            if (now >= notBefore) {
                released.swap(retiredContexts);
                break;
            }
            if (now >= giveUpAt) {
                logger_->warn("[uvc context cleanup] Hold-off kept moving for {}ms; opening with {} contexts still "
                              "retired",
                              kRetiredReleaseMaxWait.count(), retiredContexts.size());
                break;
            }
            clock_.waitUntil(retiredCv.native(), lock.native(), std::min(notBefore, giveUpAt));
        }
    }
    // In queue order, with no lock held: uvc_exit, event thread, libusb_exit.
    for (auto& context : released) {
        context.reset();
    }
    if (!released.empty()) {
        logger_->info("[uvc context cleanup] Released {} retired contexts before open", released.size());
    }
}

void RetiredContexts::abandonRetiredUvcContexts()
{
    std::deque<std::unique_ptr<UvcLibraryContext>> abandoned;
    {
        ov::MutexLocker lock(retiredMutex);
        if (retiredContexts.empty()) {
            return;
        }
        abandoned.swap(retiredContexts);
    }
    const size_t count = abandoned.size();
    for (auto& context : abandoned) {
        UvcLibraryContext::abandon(std::move(context));
    }
    logger_->info("[uvc context cleanup] Process shutdown left {} contexts to OS cleanup", count);
}

}  // namespace device_helper
