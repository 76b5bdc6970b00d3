#pragma once
// FrameSink: where a camera's frames go once they have left the daemon's
// frame channel (the camera's PipeWire node). A seam, so that the frame
// path can be measured and tested apart from PipeWire's side.

#include <cstdint>
#include <functional>
#include <span>

#include "video_mode.h"

namespace bridge {

struct FrameView {
    FrameKind kind = FrameKind::kBgr;
    int width = 0;
    int height = 0;
    std::int64_t ptsNs = 0;  // steady clock (CLOCK_MONOTONIC)
    std::uint64_t sequence = 0;  // from 1, per stream
    std::span<const std::uint8_t> bytes;  // valid during deliver() only
};

enum class Delivery {
    kDelivered,  // copied into a buffer and sent to the consumers
    kNoBuffer,  // every buffer is still held by a consumer: dropped
    kMismatch,  // not what the consumers negotiated (kind or size), or too large: dropped
    kNotStreaming,  // no consumer is running the node (it is starting or stopping): dropped
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Sends a copy of `frame` on; never waits for a consumer. Runs `copied`
    // as soon as the frame's bytes are no longer used (before the copy goes
    // out), or not at all when the frame is dropped; either way the bytes
    // are no longer used once deliver() returns. Called on one thread at a
    // time.
    virtual Delivery deliver(const FrameView& frame, const std::function<void()>& copied) = 0;
};

}  // namespace bridge
