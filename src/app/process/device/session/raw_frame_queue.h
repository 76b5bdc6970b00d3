#pragma once
// RawFrameQueue: hands the camera's compressed frames from the streaming
// layer's callback thread to the session's video thread. A frame in a buffer
// the callback may take is kept in that buffer, which is exchanged for one the
// video thread has handed back (no copy); any other frame is copied once, into
// such a buffer. Buffers are reused, so that nothing is allocated per frame.
// The queue keeps the kRawQueueLimit newest frames and drops the oldest.
//
// Thread rules: push() and exchange() on the callback thread, waitForFrame()
// on the video thread; the stop request and its check on any thread.
// rawMutex is a leaf. Frames still queued when a stream stops wait for the
// next one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "app/process/device/uvc/uvc_stream_assembler.h"
#include "framework/thread/mutex.h"

namespace device_helper {

// A frame as the streaming layer delivered it, waiting for the video thread.
struct RawFrame {
    UvcFrameBuffer buffer;  // the frame is its first buffer.bytes bytes
    int32_t width = 0;
    int32_t height = 0;
    int64_t timestampMs = 0;  // steady clock, when it was queued
    bool rawCapture = false;  // it answers a raw capture request

    const uint8_t* bytes() const { return buffer.data.get(); }
    size_t size() const { return buffer.bytes; }
};

class RawFrameQueue {
public:
    static constexpr size_t kRawQueueLimit = 3;

    enum class Wait {
        kFrame,  // `frame` holds the oldest queued frame
        kEmpty,  // none came in time
        kStop,  // a stop was requested
    };

    // Queues a copy of bytes[0, size), stamped with the steady clock once
    // copied. Callback thread only.
    void push(const uint8_t* bytes, size_t size, int32_t width, int32_t height, bool rawCapture);
    // Queues the frame in `frame` (its first frame.bytes bytes) by exchanging
    // the buffer for an empty one of at least its capacity, stamped with the
    // steady clock. Copies it (push) instead when no such buffer can be had.
    // Callback thread only.
    void exchange(UvcFrameBuffer& frame, int32_t width, int32_t height, bool rawCapture);
    // Hands `frame`'s buffer back for a later frame, then waits up to
    // `timeout` for a frame or a stop request. Video thread only.
    Wait waitForFrame(RawFrame& frame, std::chrono::milliseconds timeout);

    // Raises the stop request (under rawMutex, so the video thread cannot miss
    // it between its check and its wait) and wakes the video thread.
    void requestStop();
    // Lowers it before the next video thread starts.
    void clearStop() { videoThreadStop.store(false); }
    bool stopRequested() const { return videoThreadStop.load(); }

    // Frames waiting now, and their time stamps, oldest first.
    size_t size() const;
    std::vector<int64_t> queuedTimestamps() const;

private:
    // Keeps a handled frame's buffer for a later frame; rawMutex held.
    void recycleLocked(UvcFrameBuffer&& buffer) OV_REQUIRES(rawMutex);
    // A kept buffer of at least `capacity` bytes, else the one kept last
    // (smaller), else none; rawMutex held.
    UvcFrameBuffer takeSpareLocked(size_t capacity) OV_REQUIRES(rawMutex);
    // Queues `entry`, dropping the oldest frames beyond the limit; rawMutex
    // held.
    void queueLocked(RawFrame&& entry) OV_REQUIRES(rawMutex);

    mutable ov::Mutex rawMutex;  // a leaf
    ov::ConditionVariable rawCv;
    std::deque<RawFrame> rawQueue OV_GUARDED_BY(rawMutex);
    // Byte buffers of frames already handled, for the next frames. rawMutex.
    std::vector<UvcFrameBuffer> spareFrameBuffers OV_GUARDED_BY(rawMutex);
    // Raised under rawMutex, lowered before a video thread starts.
    std::atomic<bool> videoThreadStop{false};
};

}  // namespace device_helper
