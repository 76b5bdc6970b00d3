#include "still_queue.h"

#include <utility>

namespace device_helper {

void StillQueue::push(std::vector<uint8_t> data)
{
    ov::MutexLocker lock(stillMutex);
    stillQueue.push_back(StillFrame{std::move(data), stillSequence});
    ++stillSequence;
    stillCv.notify_one();
}

StillQueue::Wait StillQueue::waitForStill(StillFrame& still, std::chrono::milliseconds timeout)
{
    ov::MutexLocker lock(stillMutex);
    stillCv.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                       [this]() OV_REQUIRES(stillMutex) { return !stillQueue.empty() || stillThreadStop.load(); });
    if (stillThreadStop.load()) {
        return Wait::kStop;
    }
    if (stillQueue.empty()) {
        return Wait::kEmpty;
    }
    still = std::move(stillQueue.front());
    stillQueue.pop_front();
    return Wait::kStill;
}

int32_t StillQueue::sequence() const
{
    ov::MutexLocker lock(stillMutex);
    return stillSequence;
}

void StillQueue::requestStop()
{
    {
        ov::MutexLocker lock(stillMutex);
        stillThreadStop.exchange(true);
    }
    stillCv.notify_all();
}

}  // namespace device_helper
