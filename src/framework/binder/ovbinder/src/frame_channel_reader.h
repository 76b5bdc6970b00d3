#pragma once
// Client side of a streaming camera's frame channel: the segment and the two
// semaphores whose names a stream start returns.
//
//   FrameChannelReader reader(shmName, semNotEmptyName, semEmptyName);
//   while (running) {
//       if (!reader.waitFrame(std::chrono::milliseconds(500))) continue;  // no frame yet, or stopped
//       auto pixels = reader.bgrFrame(width, height);  // or reader.mjpegFrame()
//       ... use the bytes ...
//       reader.release();  // the writer may overwrite the slot from now on
//   }
//
// Waiting blocks in the kernel (Semaphore::timed_wait) rather than polling
// every millisecond (Semaphore::wait_for): the writer drops every frame that
// finds the slot still taken, so each millisecond between its post and the
// reader waking up is time the slot is unavailable. The daemon never posts
// semNotEmpty when a stream stops, so a reader learns of a stop from the stop
// request or from waits that keep timing out.
//
// The segment is mapped with its pages populated and touched up front
// (MapPopulation::kPrefault): a fresh mapping of a 1080p slot otherwise costs
// about 10 ms on the first frame, enough to miss it at 60 fps; the reader's
// constructor pays that instead. Per frame the reader neither allocates nor copies; the spans it
// hands out point into the mapping and stay valid until release().
//
// One thread uses a reader at a time.

#include "frame_slot.h"
#include "ipc_utils.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ov::binder {

class FrameChannelReader {
public:
    // Opens the three objects; throws std::runtime_error when one is missing
    // (no stream is running under these names) or cannot be opened.
    FrameChannelReader(const std::string& shmName, const std::string& semNotEmptyName,
                       const std::string& semEmptyName);
    // Gives a held slot back, so the writer is not left dropping frames.
    ~FrameChannelReader();

    FrameChannelReader(const FrameChannelReader&) = delete;
    FrameChannelReader& operator=(const FrameChannelReader&) = delete;

    // Waits up to `timeout` for a complete frame; true when this reader now
    // holds the slot. A slot still held from the previous frame is released
    // first. A zero timeout only checks.
    bool waitFrame(std::chrono::milliseconds timeout);
    bool holdsFrame() const { return holding_; }

    // The held slot's BGR picture of the announced size. Throws
    // FrameFormatError when width x height x 3 exceeds the slot, or for a
    // non-positive size; std::logic_error when no frame is held.
    std::span<const uint8_t> bgrFrame(int width, int height) const;
    // The held slot's validated MJPEG record (see readMjpegFrameRecord);
    // std::logic_error when no frame is held.
    MjpegFrameView mjpegFrame() const;

    // Gives the held slot back to the writer (posts semEmpty); nothing when
    // no frame is held.
    void release();

    uint64_t capacity() const { return memory_->getSize(); }

private:
    void requireFrame() const;

    std::unique_ptr<SharedMemory> memory_;
    std::unique_ptr<Semaphore> notEmpty_;
    std::unique_ptr<Semaphore> empty_;
    bool holding_ = false;
};

}  // namespace ov::binder
