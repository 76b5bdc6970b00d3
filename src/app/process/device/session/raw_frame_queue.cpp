#include "raw_frame_queue.h"

#include <utility>

namespace device_helper {

namespace {

// Buffers kept for reuse: the queue's three plus the one being handled.
constexpr size_t kSpareBufferLimit = RawFrameQueue::kRawQueueLimit + 1;

int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void RawFrameQueue::recycleLocked(std::vector<uint8_t>&& buffer)
{
    if (buffer.capacity() != 0 && spareFrameBuffers.size() < kSpareBufferLimit) {
        buffer.clear();
        spareFrameBuffers.push_back(std::move(buffer));
    }
}

void RawFrameQueue::push(const uint8_t* bytes, size_t size, int32_t width, int32_t height, bool rawCapture)
{
    // The one copy of the frame, into a buffer handled before when there is one.
    std::vector<uint8_t> buffer;
    {
        ov::MutexLocker lock(rawMutex);
        if (!spareFrameBuffers.empty()) {
            buffer = std::move(spareFrameBuffers.back());
            spareFrameBuffers.pop_back();
        }
    }
    buffer.assign(bytes, bytes + size);
    RawFrame entry{std::move(buffer), width, height, steadyMilliseconds(), rawCapture};
    {
        ov::MutexLocker lock(rawMutex);
        while (rawQueue.size() >= kRawQueueLimit) {
            recycleLocked(std::move(rawQueue.front().data));
            rawQueue.pop_front();
        }
        rawQueue.push_back(std::move(entry));
    }
    rawCv.notify_one();
}

RawFrameQueue::Wait RawFrameQueue::waitForFrame(RawFrame& frame, std::chrono::milliseconds timeout)
{
    ov::MutexLocker lock(rawMutex);
    // The previous frame's buffer goes back to the callback thread.
    recycleLocked(std::move(frame.data));
    frame.data = {};
    rawCv.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                     [this]() OV_REQUIRES(rawMutex) { return !rawQueue.empty() || videoThreadStop.load(); });
    if (videoThreadStop.load()) {
        return Wait::kStop;
    }
    if (rawQueue.empty()) {
        return Wait::kEmpty;
    }
    frame = std::move(rawQueue.front());
    rawQueue.pop_front();
    return Wait::kFrame;
}

void RawFrameQueue::requestStop()
{
    {
        ov::MutexLocker lock(rawMutex);
        videoThreadStop.exchange(true);
    }
    rawCv.notify_all();
}

size_t RawFrameQueue::size() const
{
    ov::MutexLocker lock(rawMutex);
    return rawQueue.size();
}

std::vector<int64_t> RawFrameQueue::queuedTimestamps() const
{
    ov::MutexLocker lock(rawMutex);
    std::vector<int64_t> stamps;
    stamps.reserve(rawQueue.size());
    for (const RawFrame& frame : rawQueue) {
        stamps.push_back(frame.timestampMs);
    }
    return stamps;
}

}  // namespace device_helper
