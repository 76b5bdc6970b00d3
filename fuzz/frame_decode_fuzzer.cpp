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

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_helper_service_impl.h"
#include "frame_slot.h"
#include "ipc_utils.h"

namespace {

using device_helper::DeviceHelperServiceImpl;
using Session = DeviceHelperServiceImpl::Session;

DeviceHelperServiceImpl& service()
{
    static auto* instance = [] {
        // A log line per frame and per channel object would be most of the time spent.
        spdlog::set_level(spdlog::level::off);
        ov::binder::setDiagnosticStreams(nullptr, nullptr);
        return new DeviceHelperServiceImpl();  // lives for the whole run
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t flags = data[0];
    const int width = data[1] | data[2] << 8;
    const int height = data[3] | data[4] << 8;
    const auto slot = ov::binder::frameSlotCapacity(width, height, flags & 1);
    if (!slot || *slot > (8u << 20))
        return 0;  // no stream starts with such a size

    const std::string suffix = "fuzz-decode-" + std::to_string(::getpid());
    Session session;
    session.owner = &service();
    session.deviceId = "04fc:5a01:FUZZ";
    session.decodeFrame = flags & 1;
    session.deliverNativeMjpeg = flags & 2;
    session.captureRawOnly = flags & 4;
    session.frameBytes = static_cast<uint64_t>(width) * height * 3;
    session.channel.create(suffix, *slot, std::nullopt, /*replaceLeftovers=*/false);
    session.tjHandle = device_helper::TurboJpegDecompressor::create();
    auto settings = std::make_shared<Session::StillSettings>();
    settings->stillInStream = flags & 16;
    settings->pairImage = flags & 32;
    settings->stillStreamWidth = width;
    settings->stillStreamHeight = height;
    session.publishStillSettings(settings);

    const std::vector<uint8_t> sent(data + 5, data + size);
    std::vector<uint8_t> jpeg = sent;
    service().handleVideoFrame(session, jpeg, width, height, 0, flags & 8, 1);

    if (session.channel.semNotEmpty()->try_wait()) {
        // The slot holds a frame: a BGR picture of the JPEG's size within the
        // slot, or a record of exactly the frame's bytes.
        if (!session.decodeFrame) {
            const ov::binder::MjpegFrameView view =
                ov::binder::readMjpegFrameRecord(session.channel.slot(), session.channel.capacity());
            if (view.payload.size() != sent.size() || std::memcmp(view.payload.data(), sent.data(), sent.size()) != 0)
                std::abort();
        }
        session.channel.giveBack();
    }
    if (!session.stillQueue.empty() && session.stillQueue.front().data != sent)
        std::abort();
    return 0;
}
