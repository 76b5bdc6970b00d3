#pragma once
// FrameStream: one camera's frames, read from the daemon's frame channel (a
// shared-memory slot and two semaphores) without copying.
//
//   while (const orvel::Frame* frame = stream->next(std::chrono::seconds(1))) {
//       ... frame->bytes is valid until the next next(), release() or close() ...
//   }
//   switch (stream->state()) { ... }   // why the loop ended
//
// The slot holds one frame at a time: while this reader holds it the daemon
// drops the camera's frames, so release() a frame (or call next()) as soon as
// it has been used.
//
// Ends: close() (or the destructor) stops the camera's stream (the daemon's
// StopStreaming) and gives the slot back; the stream also ends by itself when
// the camera is unplugged or closed or its stream stopped (its channel
// disappears), and when the daemon that serves it goes away (it crashed,
// was killed or restarted, or the bus connection broke; a daemon stopped in
// order takes the channel away just before it leaves the bus, so its
// streams may end either way). next() returns null once the stream has
// ended; state() says why. A stream that ended by itself is not stopped
// again.
//
// Threads: next(), release() and the frames are for one thread, the reading
// thread. close() may be called from any thread, also while the reading
// thread waits in next() (which then returns null within 50 ms) or holds a
// frame (the frame's bytes stay mapped, and readable, until the stream is
// destroyed; their content is the daemon's from then on). Destroy the stream
// on the reading thread, or after it has stopped using the stream, and before
// the DeviceHelperClient that made it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "orvel/client_api.h"

namespace orvel {

struct Frame {
    enum class Kind {
        kBgr,  // packed rows of width * 3 bytes, blue, green, red; top row first
        kMjpeg,  // the camera's JPEG, exactly as it arrived
    };
    Kind kind = Kind::kBgr;
    int width = 0;
    int height = 0;
    // Native MJPEG frames: the daemon's steady clock when the frame arrived;
    // decoded frames: the time of the frame's notice when it has arrived, else 0.
    std::int64_t timestampMs = 0;
    // Frames this stream has handed out, this one included (from 1).
    std::uint64_t sequence = 0;
    std::span<const std::uint8_t> bytes;
};

class ORVEL_CLIENT_API FrameStream {
public:
    enum class State {
        kStreaming,
        kClosed,  // close() was called
        kCameraGone,  // the camera left or was closed, or its stream was stopped
        kDaemonGone,  // the daemon went away, or this client's bus connection broke
    };

    struct Impl;
    explicit FrameStream(std::unique_ptr<Impl> impl);
    // close(), then unmaps the channel.
    ~FrameStream();

    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    const std::string& deviceId() const;
    // The size asked for; decoded frames come in the size the camera sends.
    int width() const;
    int height() const;
    bool nativeMjpeg() const;

    // Gives back a held frame, then waits up to `timeout` for the next one.
    // Null on timeout or once the stream has ended (see state()).
    const Frame* next(std::chrono::milliseconds timeout);
    // Gives the held frame back to the daemon.
    void release();
    // Stops the stream (see the top of this file). Any thread; idempotent.
    void close();

    State state() const;
    // Frame notices the daemon sent for this camera while the stream ran.
    std::uint64_t noticesReceived() const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel
