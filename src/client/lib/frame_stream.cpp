#include "orvel/frame_stream.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "frame_stream_impl.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"
#include "framework/bus_interface/bus_names.h"

namespace orvel {
namespace {

// The longest a wait holds the reader: close() from another thread waits at
// most this long, and a camera that left is noticed this soon.
constexpr std::chrono::milliseconds kWaitSlice{50};

// This library's own copy of ov::binder would write its information lines
// (each object it opens) into the application's standard output; only its
// warnings are worth the application's standard error.
void quietChannelDiagnostics()
{
    static const bool quiet = [] {
        ov::binder::setDiagnosticStreams(nullptr, &std::cerr);
        return true;
    }();
    (void)quiet;
}

}  // namespace

FrameStream::Impl::Impl(std::shared_ptr<DeviceHelperClient::Impl> client_, std::string deviceId_,
                        const StreamOptions& options_, const std::string& daemonName, std::string shmName_,
                        const std::string& semNotEmptyName, const std::string& semEmptyName)
    : client(std::move(client_)), deviceId(std::move(deviceId_)), options(options_), shmName(std::move(shmName_)),
      watch(client->daemon().watch(deviceId, daemonName))
{
    quietChannelDiagnostics();
    try {
        reader = std::make_unique<ov::binder::FrameChannelReader>(shmName, semNotEmptyName, semEmptyName);
    } catch (const std::exception& e) {
        client->daemon().unwatch(deviceId, watch);
        try {
            client->call(ov::bus::methods::kStopStreaming, deviceId);
        } catch (const DeviceHelperError&) {
        }
        throw DeviceHelperError(ErrorCode::kProtocol,
                                "the frame channel of " + deviceId + " cannot be opened: " + e.what());
    }
}

FrameStream::Impl::~Impl()
{
    close();
    client->daemon().unwatch(deviceId, watch);
}

bool FrameStream::Impl::channelGone() const
{
    return !ov::binder::SharedMemory::isExist(shmName);
}

std::optional<FrameStream::State> FrameStream::Impl::endedBy() const
{
    if (watch->daemonGone.load()) {
        return State::kDaemonGone;
    }
    if (watch->cameraGone.load()) {
        return State::kCameraGone;
    }
    // The daemon takes the channel away when the camera leaves or closes or
    // its stream stops (and when it stops in order itself, just before it
    // leaves the bus).
    if (channelGone()) {
        return State::kCameraGone;
    }
    return std::nullopt;
}

void FrameStream::Impl::fillFrame()
{
    frame = Frame{};
    frame.sequence = ++handedOut;
    if (options.nativeMjpeg) {
        const ov::binder::MjpegFrameView view = reader->mjpegFrame();
        frame.kind = Frame::Kind::kMjpeg;
        frame.width = view.header.width;
        frame.height = view.header.height;
        frame.timestampMs = view.header.timestampMs;
        frame.bytes = view.payload;
        return;
    }
    // The notice of a decoded frame carries its size; it may arrive after
    // the frame itself, and the first frame may come before any notice.
    frame.kind = Frame::Kind::kBgr;
    frame.width = watch->width.load();
    frame.height = watch->height.load();
    frame.timestampMs = watch->timestampMs.load();
    if (frame.width <= 0 || frame.height <= 0) {
        frame.width = options.width;
        frame.height = options.height;
    }
    try {
        frame.bytes = reader->bgrFrame(frame.width, frame.height);
    } catch (const ov::binder::FrameFormatError&) {
        frame.width = options.width;
        frame.height = options.height;
        frame.bytes = reader->bgrFrame(frame.width, frame.height);
    }
}

const Frame* FrameStream::Impl::next(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(readerMutex);
            if (state.load() != State::kStreaming) {
                reader->release();
                return nullptr;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto slice = std::clamp(left, std::chrono::milliseconds(0), kWaitSlice);
            if (reader->waitFrame(slice)) {
                try {
                    fillFrame();
                } catch (const ov::binder::FrameFormatError&) {
                    // A slot the daemon filled with something else: skip it.
                    reader->release();
                    continue;
                }
                return &frame;
            }
        }
        if (const std::optional<State> ended = endedBy()) {
            State expected = State::kStreaming;
            state.compare_exchange_strong(expected, *ended);
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
    }
}

void FrameStream::Impl::release()
{
    std::lock_guard<std::mutex> lock(readerMutex);
    reader->release();
}

void FrameStream::Impl::close()
{
    State expected = State::kStreaming;
    const bool wasStreaming = state.compare_exchange_strong(expected, State::kClosed);
    if (wasStreaming && !watch->cameraGone.load() && !watch->daemonGone.load() && !channelGone()) {
        // Stop first, then give the slot back: a held frame's bytes then stay
        // as they were, and a stream that has ended is not stopped twice.
        try {
            client->call(ov::bus::methods::kStopStreaming, deviceId);
        } catch (const DeviceHelperError&) {
            // The daemon or the camera went meanwhile: nothing left to stop.
        }
    }
    try {
        release();
    } catch (const std::exception&) {
        // The semaphore went with the stream; nobody waits for the slot.
    }
}

// ---- the public face

FrameStream::FrameStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { }

FrameStream::~FrameStream() = default;

const std::string& FrameStream::deviceId() const
{
    return impl_->deviceId;
}

int FrameStream::width() const
{
    return impl_->options.width;
}

int FrameStream::height() const
{
    return impl_->options.height;
}

bool FrameStream::nativeMjpeg() const
{
    return impl_->options.nativeMjpeg;
}

const Frame* FrameStream::next(std::chrono::milliseconds timeout)
{
    return impl_->next(timeout);
}

void FrameStream::release()
{
    impl_->release();
}

void FrameStream::close()
{
    impl_->close();
}

FrameStream::State FrameStream::state() const
{
    return impl_->state.load();
}

std::uint64_t FrameStream::noticesReceived() const
{
    return impl_->watch->notices.load();
}

}  // namespace orvel
