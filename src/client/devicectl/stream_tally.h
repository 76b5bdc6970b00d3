#pragma once
// StreamTally: what stream and record count while they read a camera's
// frames (frames, bytes, the size streamed, frames missed), and the progress
// line they keep up to date on a terminal.
//
// Frames missed: the daemon drops a camera frame that finds the frame slot
// still taken, and such a frame never reaches this reader. They are counted
// from the frames' arrival times at the camera's rate: a gap of k frame
// intervals (rounded) between two frames read is k - 1 frames missed.
// Without a rate or without arrival times nothing is counted.
//
// One thread.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "orvel/frame_stream.h"

namespace devicectl {

// The size of a frame, when it is known for sure: a native frame carries it;
// a decoded frame's comes with the daemon's frame notices, which may trail the
// first frame (its size until then is only the one asked for).
std::optional<std::pair<int, int>> knownFrameSize(const orvel::Frame& frame, const orvel::FrameStream& stream);

class StreamTally {
public:
    using Clock = std::chrono::steady_clock;

    // `progress`: where the progress line goes, null for none. `label`
    // starts it (the device id).
    StreamTally(std::FILE* progress, std::string label);

    // The camera's rate (frames per second) for the missed-frame count; 0
    // for none.
    void setCameraRate(int fps) { rate_ = fps; }
    void count(const orvel::Frame& frame);
    // Ends the progress line (a newline once one was drawn).
    void finish();

    std::uint64_t frames() const { return frames_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t missed() const { return missed_; }
    int width() const { return width_; }
    int height() const { return height_; }
    double seconds() const;
    double rate() const;

private:
    std::FILE* const progress_;
    const std::string label_;
    const Clock::time_point started_ = Clock::now();
    Clock::time_point lastDrawn_ = started_;
    bool drawn_ = false;
    int rate_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t missed_ = 0;
    std::int64_t lastTimestampMs_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace devicectl
