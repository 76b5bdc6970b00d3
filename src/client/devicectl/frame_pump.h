#pragma once
// FramePump: reads a FrameStream on a thread of its own and hands each frame
// to one consumer (the viewer's window thread) without copying it: the
// consumer borrows the frame's bytes in the channel's slot and gives them
// back, and only then does the pump ask the stream for the next frame (which
// returns the slot to the daemon). While a frame is lent the daemon drops
// the camera's frames, so a consumer gives it back as soon as it has used it.
//
// Threads: the constructor starts the pump thread; take() and giveBack() are
// for the consumer's thread; stop() and the destructor for the thread that
// made the pump. `frameReady` runs on the pump thread, with no lock held,
// whenever a frame waits or the stream has ended; it must not block.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "orvel/frame_stream.h"

namespace devicectl {

class FramePump {
public:
    // The stream is borrowed and must outlive the pump.
    FramePump(orvel::FrameStream& stream, std::function<void()> frameReady);
    // stop().
    ~FramePump();

    FramePump(const FramePump&) = delete;
    FramePump& operator=(const FramePump&) = delete;

    // The frame waiting for the consumer, lent until giveBack(); null when
    // none waits (or one is already lent).
    const orvel::Frame* take();
    // Ends the loan of the frame take() returned.
    void giveBack();
    // Whether the stream ended by itself (the camera left or was closed);
    // state() of the stream says why.
    bool ended() const;
    // Closes the stream, which ends a wait in next(), and joins the pump
    // thread. A lent frame's bytes stay readable (see FrameStream::close) but
    // are the daemon's from then on. Idempotent.
    void stop();

private:
    void run();

    orvel::FrameStream& stream_;
    const std::function<void()> frameReady_;

    // Guards the fields below it; never held across a stream call or frameReady_.
    mutable std::mutex mutex_;
    std::condition_variable returned_;  // a lent frame came back, or stop
    const orvel::Frame* waiting_ = nullptr;  // handed over, not yet taken
    bool lent_ = false;  // taken, not yet given back
    bool stopping_ = false;
    bool ended_ = false;

    std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace devicectl
