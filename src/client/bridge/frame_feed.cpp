#include "frame_feed.h"

#include <pthread.h>

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

namespace bridge {
namespace {

using namespace std::chrono_literals;

// How long one wait for a frame lasts: stop() ends a wait within the
// stream's own 50 ms slices anyway; this only bounds the loop's rounds.
constexpr auto kFrameWait = 200ms;

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

FrameFeed::FrameFeed(std::unique_ptr<orvel::FrameStream> stream, const VideoMode& mode, std::int64_t startMs,
                     FrameSink& sink, std::function<void()> endedByItself)
    : stream_(std::move(stream)), mode_(mode), sink_(sink), endedByItself_(std::move(endedByItself)), clock_(startMs),
      thread_(&FrameFeed::run, this)
{
}

FrameFeed::~FrameFeed()
{
    stop();
}

const std::string& FrameFeed::deviceId() const
{
    return stream_->deviceId();
}

void FrameFeed::stop()
{
    stopping_.store(true);
    // Ends a wait in next() within 50 ms; a stream that ended by itself is
    // not stopped again.
    stream_->close();
    if (thread_.joinable()) {
        thread_.join();
    }
}

FrameFeed::Counts FrameFeed::counts() const
{
    Counts c;
    c.frames = frames_.load();
    c.delivered = delivered_.load();
    c.droppedHeld = droppedHeld_.load();
    c.droppedOther = droppedOther_.load();
    c.onNoticeTime = clock_.framesOnNoticeTime();
    return c;
}

void FrameFeed::run()
{
    pthread_setname_np(pthread_self(), "orvel-feed");
    while (!stopping_.load()) {
        const orvel::Frame* frame = stream_->next(kFrameWait);
        if (frame == nullptr) {
            if (stream_->state() == orvel::FrameStream::State::kStreaming) {
                continue;
            }
            break;
        }
        take(*frame);
        // A dropped frame's slot goes back here.
        stream_->release();
    }
    if (!stopping_.load() && stream_->state() == orvel::FrameStream::State::kCameraGone && endedByItself_) {
        endedByItself_();
    }
}

void FrameFeed::take(const orvel::Frame& frame)
{
    const std::int64_t takenNs = steadyNs();
    frames_.fetch_add(1);
    FrameView view;
    view.kind = frame.kind == orvel::Frame::Kind::kMjpeg ? FrameKind::kMjpeg : FrameKind::kBgr;
    view.width = frame.width;
    view.height = frame.height;
    view.sequence = frame.sequence;
    view.bytes = frame.bytes;
    // A JPEG frame carries its arrival time in its record; a decoded one
    // gets its notice's.
    view.ptsNs =
        view.kind == FrameKind::kMjpeg ? frame.timestampMs * 1000000 : clock_.frameTaken(frame.sequence, takenNs);
    // The slot goes back to the daemon as soon as the frame is copied.
    switch (sink_.deliver(view, [this] { stream_->release(); })) {
    case Delivery::kDelivered:
        delivered_.fetch_add(1);
        break;
    case Delivery::kNoBuffer:
        // Per-frame diagnostics: one line in 30.
        if (droppedHeld_.fetch_add(1) % 30 == 0) {
            spdlog::warn("[feed] {}: frame {} dropped: every buffer is still held by a consumer ({} so far)",
                         stream_->deviceId(), frame.sequence, droppedHeld_.load());
        }
        break;
    case Delivery::kMismatch:
        if (droppedOther_.fetch_add(1) % 30 == 0) {
            spdlog::warn("[feed] {}: frame {} ({}x{}, {} bytes) dropped: it does not fit the node's format {}",
                         stream_->deviceId(), frame.sequence, frame.width, frame.height, frame.bytes.size(),
                         describe(mode_));
        }
        break;
    case Delivery::kNotStreaming:
        droppedOther_.fetch_add(1);
        break;
    }
}

}  // namespace bridge
