#include "raw_frame_queue.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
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

void RawFrameQueue::recycleLocked(UvcFrameBuffer&& buffer)
{
    if (!buffer.data) {
        return;
    }
    buffer.bytes = 0;
    if (spareFrameBuffers.size() < kSpareBufferLimit) {
        spareFrameBuffers.push_back(std::move(buffer));
        return;
    }
    // Full: a larger buffer takes the smallest one's place, so that buffers
    // too small for a stream (one started since, with larger frames) cannot
    // keep its own from being reused.
    auto smallest =
        std::min_element(spareFrameBuffers.begin(), spareFrameBuffers.end(),
                         [](const UvcFrameBuffer& a, const UvcFrameBuffer& b) { return a.capacity < b.capacity; });
    if (smallest->capacity < buffer.capacity) {
        *smallest = std::move(buffer);
    }
}

UvcFrameBuffer RawFrameQueue::takeSpareLocked(size_t capacity)
{
    UvcFrameBuffer spare;
    if (spareFrameBuffers.empty()) {
        return spare;
    }
    auto fits = std::find_if(spareFrameBuffers.rbegin(), spareFrameBuffers.rend(),
                             [capacity](const UvcFrameBuffer& buffer) { return buffer.capacity >= capacity; });
    auto taken = fits != spareFrameBuffers.rend() ? std::prev(fits.base()) : std::prev(spareFrameBuffers.end());
    spare = std::move(*taken);
    spareFrameBuffers.erase(taken);
    return spare;
}

void RawFrameQueue::queueLocked(RawFrame&& entry)
{
    while (rawQueue.size() >= kRawQueueLimit) {
        recycleLocked(std::move(rawQueue.front().buffer));
        rawQueue.pop_front();
    }
    rawQueue.push_back(std::move(entry));
}

void RawFrameQueue::push(const uint8_t* bytes, size_t size, int32_t width, int32_t height, bool rawCapture)
{
    // The one copy of the frame, into a buffer handled before when there is one.
    UvcFrameBuffer buffer;
    {
        ov::MutexLocker lock(rawMutex);
        buffer = takeSpareLocked(size);
    }
    if (buffer.capacity < size) {
        buffer = UvcFrameBuffer::withCapacity(size);
    }
    if (size != 0) {
        std::memcpy(buffer.data.get(), bytes, size);
    }
    buffer.bytes = size;
    RawFrame entry{std::move(buffer), width, height, steadyMilliseconds(), rawCapture};
    {
        ov::MutexLocker lock(rawMutex);
        queueLocked(std::move(entry));
    }
    rawCv.notify_one();
}

void RawFrameQueue::exchange(UvcFrameBuffer& frame, int32_t width, int32_t height, bool rawCapture)
{
    bool queued = false;
    {
        ov::MutexLocker lock(rawMutex);
        // The frames this one pushes out first, so that their buffers serve.
        while (rawQueue.size() >= kRawQueueLimit) {
            recycleLocked(std::move(rawQueue.front().buffer));
            rawQueue.pop_front();
        }
        UvcFrameBuffer replacement = takeSpareLocked(frame.capacity);
        queued = replacement.capacity >= frame.capacity;
        if (queued) {
            std::swap(frame, replacement);
            rawQueue.push_back(RawFrame{std::move(replacement), width, height, steadyMilliseconds(), rawCapture});
        } else {
            recycleLocked(std::move(replacement));
        }
    }
    if (queued) {
        rawCv.notify_one();
        return;
    }
    // Until the queue has its buffers (and when the stream's grew): later
    // frames find one handled before.
    UvcFrameBuffer replacement;
    try {
        replacement = UvcFrameBuffer::withCapacity(frame.capacity);
    } catch (const std::bad_alloc&) {
        push(frame.data.get(), frame.bytes, width, height, rawCapture);
        return;
    }
    std::swap(frame, replacement);
    RawFrame entry{std::move(replacement), width, height, steadyMilliseconds(), rawCapture};
    {
        ov::MutexLocker lock(rawMutex);
        queueLocked(std::move(entry));
    }
    rawCv.notify_one();
}

RawFrameQueue::Wait RawFrameQueue::waitForFrame(RawFrame& frame, std::chrono::milliseconds timeout)
{
    ov::MutexLocker lock(rawMutex);
    // The previous frame's buffer goes back to the callback thread.
    recycleLocked(std::move(frame.buffer));
    frame.buffer = {};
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
