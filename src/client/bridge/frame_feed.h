#pragma once
// FrameFeed: one camera stream from the daemon, read on a thread of its own
// and handed to a FrameSink frame by frame.
//
// Per frame: wait for the frame channel's slot, copy the frame into the
// sink (the only copy on the way), give the slot back to the daemon at
// once. A frame the sink cannot take is dropped and counted; the slot never
// waits for a consumer, so the daemon never drops a camera frame because of
// one. Timestamps come from the frame notices (NoticeClock).
//
// Threads:
// - The constructor starts the feed thread; stop() and the destructor are
//   for the thread that made the feed (the bridge's control thread).
// - noticeArrived() on the client library's bus thread.
// - `endedByItself` runs on the feed thread, once, when the stream ended
//   without stop() (the camera left, or the daemon stopped serving it); it
//   must only hand the news on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "frame_sink.h"
#include "notice_clock.h"
#include "orvel/frame_stream.h"
#include "video_mode.h"

namespace bridge {

class FrameFeed {
public:
    struct Counts {
        std::uint64_t frames = 0;  // taken from the channel
        std::uint64_t delivered = 0;
        std::uint64_t droppedHeld = 0;  // every buffer still held by a consumer
        std::uint64_t droppedOther = 0;  // the node was not running, or the frame did not fit its format
        std::uint64_t onNoticeTime = 0;  // frames timed by their own notice
    };

    // `stream` is the daemon's stream in `mode`, started at steady-clock
    // millisecond `startMs`; `sink` must outlive the feed.
    FrameFeed(std::unique_ptr<orvel::FrameStream> stream, const VideoMode& mode, std::int64_t startMs, FrameSink& sink,
              std::function<void()> endedByItself);
    // stop().
    ~FrameFeed();

    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;

    void noticeArrived(std::int64_t timestampMs) { clock_.noticeArrived(timestampMs); }

    // Stops the daemon's stream (unless it ended by itself), joins the feed
    // thread and gives the slot back. Idempotent.
    void stop();

    const VideoMode& mode() const { return mode_; }
    const std::string& deviceId() const;
    Counts counts() const;

private:
    void run();
    void take(const orvel::Frame& frame);

    const std::unique_ptr<orvel::FrameStream> stream_;
    const VideoMode mode_;
    FrameSink& sink_;
    const std::function<void()> endedByItself_;
    NoticeClock clock_;

    // Written by the feed thread, read by any.
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> droppedHeld_{0};
    std::atomic<std::uint64_t> droppedOther_{0};
    std::atomic<bool> stopping_{false};

    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace bridge
