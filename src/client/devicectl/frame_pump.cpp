#include "frame_pump.h"

#include <chrono>
#include <utility>

namespace devicectl {

FramePump::FramePump(orvel::FrameStream& stream, std::function<void()> frameReady)
    : stream_(stream), frameReady_(std::move(frameReady)), thread_(&FramePump::run, this)
{
}

FramePump::~FramePump()
{
    stop();
}

void FramePump::run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The slot goes back to the daemon only in next(): wait for the
            // consumer to finish with the frame it holds or has not taken.
            returned_.wait(lock, [this] { return stopping_ || (waiting_ == nullptr && !lent_); });
            if (stopping_) {
                return;
            }
        }
        // A short wait, so that a stream that ended is noticed promptly.
        const orvel::Frame* frame = stream_.next(std::chrono::milliseconds(200));
        if (frame == nullptr) {
            if (stream_.state() == orvel::FrameStream::State::kStreaming) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ended_ = !stopping_;
            }
            frameReady_();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
            waiting_ = frame;
        }
        frameReady_();
    }
}

const orvel::Frame* FramePump::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (lent_ || waiting_ == nullptr) {
        return nullptr;
    }
    lent_ = true;
    return std::exchange(waiting_, nullptr);
}

void FramePump::giveBack()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lent_ = false;
    }
    returned_.notify_one();
}

bool FramePump::ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void FramePump::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !thread_.joinable()) {
            return;
        }
        stopping_ = true;
    }
    returned_.notify_one();
    // Ends the pump's wait in next() within the stream's wait slice.
    stream_.close();
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace devicectl
