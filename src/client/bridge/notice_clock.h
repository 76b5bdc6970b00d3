#pragma once
// NoticeClock: the presentation time of each frame of one stream, from the
// daemon's frame notices.
//
// A decoded frame reaches the bridge twice: its pixels through the frame
// channel (a semaphore wakes the reader) and its notice through the bus,
// which carries the time the frame arrived at the daemon (steady clock,
// milliseconds: CLOCK_MONOTONIC, the clock PipeWire's timestamps use). The
// notice usually comes a fraction of a millisecond after the pixels, and a
// frame is never held back to wait for it: the daemon writes one notice per
// frame it puts in the slot, in order, so the k-th notice of a stream is the
// k-th frame's. A frame whose notice is already there gets the notice's
// time; one sent out before its notice gets the time it was taken less the
// lag (take time minus notice time) of the latest frame whose notice
// arrived, which is the daemon's arrival-to-hand-over time. Times only grow:
// a value at or below the previous frame's becomes that plus 1 ns.
//
// Notices older than the stream's start (an earlier stream's, still on
// their way) are not counted. Without any notice (another application took
// the daemon's messages away) frames get their take times.
//
// Threads: noticeArrived() on the client library's bus thread,
// frameTaken() on the stream's reading thread; one internal lock, a leaf.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace bridge {

class NoticeClock {
public:
    // `startMs`: the steady clock, in milliseconds, when the stream was asked
    // for.
    explicit NoticeClock(std::int64_t startMs);

    void noticeArrived(std::int64_t timestampMs);
    // Frame `sequence` (from 1, every frame the stream handed out) taken at
    // `takenNs` (steady clock): its presentation time in nanoseconds.
    std::int64_t frameTaken(std::uint64_t sequence, std::int64_t takenNs);

    // Frames that got their notice's time, and notices counted.
    std::uint64_t framesOnNoticeTime() const;
    std::uint64_t notices() const;

private:
    // Frames and notices further apart than this are not matched.
    static constexpr std::size_t kWindow = 32;

    void learnLag(std::uint64_t sequence);

    const std::int64_t startMs_;
    mutable std::mutex mutex_;  // guards everything below; a leaf lock
    std::uint64_t notices_ = 0;
    std::uint64_t taken_ = 0;  // highest sequence taken
    std::array<std::int64_t, kWindow> noticeMs_{};  // by notice number % kWindow
    std::array<std::int64_t, kWindow> takenNs_{};  // by sequence % kWindow
    std::optional<std::int64_t> lagNs_;
    std::int64_t lastPtsNs_ = 0;
    std::uint64_t onNoticeTime_ = 0;
};

}  // namespace bridge
