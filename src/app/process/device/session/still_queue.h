#pragma once
// StillQueue: still frames waiting for the session's still thread, each
// numbered with the session's running still sequence (the number given to
// the next still frame queued). The streaming layer's callback thread and the
// video thread queue; the still thread takes them in order.
//
// Thread rules: any thread; stillMutex is a leaf. Frames still queued when a
// stream stops wait for the next one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "framework/thread/mutex.h"

namespace device_helper {

struct StillFrame {
    std::vector<uint8_t> data;
    int32_t sequence = 0;  // the still sequence when it was queued
};

class StillQueue {
public:
    enum class Wait {
        kStill,  // `still` holds the oldest queued frame
        kEmpty,  // none came in time
        kStop,  // a stop was requested
    };

    // Queues `data` under the current sequence number, which then counts on,
    // and wakes the still thread.
    void push(std::vector<uint8_t> data);
    // Waits up to `timeout` for a frame or a stop request. Still thread only.
    Wait waitForStill(StillFrame& still, std::chrono::milliseconds timeout);
    // The number the next still frame will get.
    int32_t sequence() const;

    // Raises the stop request (under stillMutex, so the still thread cannot
    // miss it between its check and its wait) and wakes the still thread.
    void requestStop();
    // Lowers it before the next still thread starts.
    void clearStop() { stillThreadStop.store(false); }
    bool stopRequested() const { return stillThreadStop.load(); }

private:
    mutable ov::Mutex stillMutex;  // a leaf
    ov::ConditionVariable stillCv;
    std::deque<StillFrame> stillQueue OV_GUARDED_BY(stillMutex);
    int32_t stillSequence OV_GUARDED_BY(stillMutex) = 0;
    // Raised under stillMutex, lowered before a still thread starts.
    std::atomic<bool> stillThreadStop{false};
};

}  // namespace device_helper
