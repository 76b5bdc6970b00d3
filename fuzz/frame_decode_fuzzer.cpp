// Camera frames (MJPEG as the camera sent them) into the video thread's step
// of the frame pipeline: the JPEG header read and its failure, the still
// detection by size, decoding into the slot or writing the MJPEG record, and
// frames larger than the slot. The slot and its semaphores are real.
//
// Input: [flags][stream width, 2 bytes LE][stream height, 2 bytes LE] then
// the frame. flags bit 0: decode to BGR (else native MJPEG); bit 1: deliver
// native MJPEG; bit 2: raw capture only; bit 3: a raw capture was asked for;
// bit 4: stills come in the stream; bit 5: pair mode.
// A frame that reaches the slot must fit it and read back as written.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/process/device/session/camera_session_sink.h"
#include "app/process/device/session/still_queue.h"
#include "app/process/device/session/still_settings.h"
#include "app/process/device/session/stream_options.h"
#include "app/process/device/session/turbo_jpeg_decompressor.h"
#include "app/process/device/session/video_frame_writer.h"
#include "app/process/device/uvc/uvc_library_context.h"
#include "framework/binder/ovbinder/src/frame_channel_writer.h"
#include "framework/binder/ovbinder/src/frame_slot.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"

namespace {

using device_helper::StillFrame;
using device_helper::StillQueue;

// Reports go nowhere: the fuzzer looks at the slot and the still queue.
class DroppingSink : public device_helper::CameraSessionSink {
public:
    void onFrameReceived(const std::string&, int, int, const std::string&, const std::vector<uint8_t>&,
                         int64_t) override
    {
    }
    void onStillImageReceived(const std::string&, int, const std::string&) override { }
    void onHardButtonPressed(const std::string&) override { }
    void retireUvcContext(std::unique_ptr<device_helper::UvcLibraryContext>) override { }
    void runAsOpenPipeline(const std::function<void()>& pipeline) override { pipeline(); }
    void releaseRetiredUvcContextsBeforeOpen() override { }
};

void quietOnce()
{
    static const bool done = [] {
        // A log line per frame and per channel object would be most of the time spent.
        spdlog::set_level(spdlog::level::off);
        ov::binder::setDiagnosticStreams(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietOnce();
    if (size < 5)
        return 0;
    const uint8_t flags = data[0];
    const int width = data[1] | data[2] << 8;
    const int height = data[3] | data[4] << 8;
    const auto slot = ov::binder::frameSlotCapacity(width, height, flags & 1);
    if (!slot || *slot > (8u << 20))
        return 0;  // no stream starts with such a size

    const std::string suffix = "fuzz-decode-" + std::to_string(::getpid());
    const std::string deviceId = "04fc:5a01:FUZZ";
    device_helper::StreamOptions options;
    options.decodeFrame = flags & 1;
    options.deliverNativeMjpeg = flags & 2;
    options.captureRawOnly = flags & 4;
    options.frameBytes = static_cast<uint64_t>(width) * height * 3;
    ov::binder::FrameChannelWriter channel;
    channel.create(suffix, *slot, std::nullopt, /*replaceLeftovers=*/false);
    device_helper::TurboJpegDecompressor decompressor = device_helper::TurboJpegDecompressor::create();
    StillQueue stills;
    device_helper::StillSettingsSlot stillSettings;
    auto settings = std::make_shared<device_helper::StillSettings>();
    settings->stillInStream = flags & 16;
    settings->pairImage = flags & 32;
    settings->stillStreamWidth = width;
    settings->stillStreamHeight = height;
    stillSettings.publish(settings);
    DroppingSink sink;
    device_helper::VideoFrameWriter writer({deviceId, options, channel, decompressor, stills, stillSettings, sink},
                                           spdlog::default_logger());

    const std::vector<uint8_t> sent(data + 5, data + size);
    std::vector<uint8_t> jpeg = sent;
    writer.handleVideoFrame(jpeg, width, height, 0, flags & 8, 1);

    if (channel.semNotEmpty()->try_wait()) {
        // The slot holds a frame: a BGR picture of the JPEG's size within the
        // slot, or a record of exactly the frame's bytes.
        if (!options.decodeFrame) {
            const ov::binder::MjpegFrameView view =
                ov::binder::readMjpegFrameRecord(channel.slot(), channel.capacity());
            if (view.payload.size() != sent.size() || std::memcmp(view.payload.data(), sent.data(), sent.size()) != 0)
                std::abort();
        }
        channel.giveBack();
    }
    StillFrame still;
    if (stills.waitForStill(still, std::chrono::milliseconds(0)) == StillQueue::Wait::kStill && still.data != sent)
        std::abort();
    return 0;
}
