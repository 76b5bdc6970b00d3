#pragma once
// FrameStream's state: the channel reader (ov::binder), the frame handed out
// last, and what the bus thread reports for the stream's camera.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_impl.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"
#include "orvel/frame_stream.h"

namespace orvel {

// Hidden: a class nested in an exported one is exported with it, and the
// library's inside is no part of its interface.
struct __attribute__((visibility("hidden"))) FrameStream::Impl {
    // `daemonName`: the unique name of the daemon that started the stream.
    Impl(std::shared_ptr<DeviceHelperClient::Impl> client, std::string deviceId, const StreamOptions& options,
         const std::string& daemonName, std::string shmName, const std::string& semNotEmptyName,
         const std::string& semEmptyName);
    ~Impl();

    const Frame* next(std::chrono::milliseconds timeout);
    void release();
    void close();
    // Whether the channel's segment is gone (the stream was stopped or the
    // camera closed); the reader's mapping outlives the name.
    bool channelGone() const;
    // Why the stream ended by itself, once it has: nothing while it runs.
    std::optional<State> endedBy() const;
    void fillFrame();

    std::shared_ptr<DeviceHelperClient::Impl> client;
    const std::string deviceId;
    const StreamOptions options;
    const std::string shmName;
    std::shared_ptr<StreamWatch> watch;

    // Guards reader's hand-over state (wait, release); held for at most one
    // wait slice, never across a bus call.
    std::mutex readerMutex;
    std::unique_ptr<ov::binder::FrameChannelReader> reader;

    std::atomic<State> state{State::kStreaming};
    Frame frame;  // reading thread only
    std::uint64_t handedOut = 0;  // reading thread only
};

}  // namespace orvel
