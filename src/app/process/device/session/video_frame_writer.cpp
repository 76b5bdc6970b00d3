// The video thread's work on one frame: the header read, the still
// detection, and the frame's way into the shared-memory slot, decoded to BGR
// or as a native MJPEG record.

#include "video_frame_writer.h"

#include <span>
#include <utility>

#include <spdlog/spdlog.h>

#include "camera_session_sink.h"
#include "framework/binder/ovbinder/src/frame_channel_writer.h"
#include "framework/binder/ovbinder/src/frame_slot.h"
#include "still_queue.h"
#include "still_settings.h"
#include "stream_options.h"
#include "turbo_jpeg_decompressor.h"

namespace device_helper {

namespace {

bool logThisFrame(int32_t n)
{
    return n % kLogEvery == 1;
}

}  // namespace

VideoFrameWriter::VideoFrameWriter(const Parts& parts, std::shared_ptr<spdlog::logger> logger)
    : parts_(parts), logger_(std::move(logger))
{
}

void VideoFrameWriter::handleVideoFrame(std::span<const uint8_t> jpeg, int width, int height, int64_t timestampMs,
                                        bool rawCapture, int32_t n)
{
    int subsampling = 0;
    int colorspace = 0;
    if (!parts_.decompressor.readHeader(jpeg.data(), jpeg.size(), width, height, subsampling, colorspace)) {
        if (logThisFrame(n)) {
            logger_->warn("[videoProcessThread] tjDecompressHeader3 failed: {}", parts_.decompressor.errorText());
        }
        // A fresh decompressor keeps one bad frame from ending the picture.
        parts_.decompressor.renew();
        return;
    }

    const std::shared_ptr<const StillSettings> settings = parts_.stillSettings.current();
    if (settings->stillInStream && !settings->pairImage && width > settings->stillStreamWidth) {
        logger_->info("[videoProcessThread] Still image detected: {}x{} > stream {}x{}, routing to stillQueue", width,
                      height, settings->stillStreamWidth, settings->stillStreamHeight);
        parts_.stills.push(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
        return;
    }

    if (parts_.options.decodeFrame) {
        writeDecodedFrame(jpeg.data(), jpeg.size(), width, height, timestampMs, n);
    } else {
        writeNativeFrame(jpeg.data(), jpeg.size(), width, height, timestampMs, rawCapture, n);
    }
}

void VideoFrameWriter::writeDecodedFrame(const uint8_t* jpeg, size_t bytes, int width, int height, int64_t timestampMs,
                                         int32_t n)
{
    static const std::string kFormatBgr24 = "bgr24";
    static const std::vector<uint8_t> kNoBytes;

    const uint64_t need = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3;
    const uint64_t capacity = parts_.channel.capacity();
    if (capacity < need) {
        if (logThisFrame(n)) {
            logger_->warn("[videoProcessThread] SHM size insufficient: {} < {}", capacity, need);
        }
        return;
    }
    if (!parts_.channel.claimSlot()) {
        if (logThisFrame(n)) {
            logger_->debug("[videoProcessThread] Dropped frame - reader busy");
        }
        return;
    }
    uint8_t* slot = parts_.channel.slot();
    if (slot == nullptr) {
        if (logThisFrame(n)) {
            logger_->warn("[videoProcessThread] SHM payload buffer is null");
        }
        parts_.channel.giveBack();
        return;
    }
    // The slot is ours now: its lines come back from the reader's cache in
    // one pass rather than store by store inside the decode.
    ov::binder::ownSlotCacheLines(slot, need);
    if (!parts_.decompressor.decodeToBgr(jpeg, bytes, slot, width, height)) {
        if (logThisFrame(n)) {
            logger_->warn("[videoProcessThread] tjDecompress2 failed: {}", parts_.decompressor.errorText());
        }
        parts_.channel.giveBack();
        return;
    }
    parts_.channel.publish();
    if (logThisFrame(n)) {
        logger_->info("[videoProcessThread] MJPEG decoded to SHM: {}x{} {}bytes → BGR {}bytes", width, height, bytes,
                      need);
    }
    parts_.sink.onFrameReceived(parts_.deviceId, width, height, kFormatBgr24, kNoBytes, timestampMs);
}

void VideoFrameWriter::writeNativeFrame(const uint8_t* jpeg, size_t bytes, int width, int height, int64_t timestampMs,
                                        bool rawCapture, int32_t n)
{
    const bool wanted = parts_.options.captureRawOnly ? rawCapture : (rawCapture || parts_.options.deliverNativeMjpeg);
    if (!wanted) {
        return;
    }
    const uint64_t payload = bytes;
    const uint64_t capacity = parts_.channel.capacity();
    if (capacity < payload + ov::binder::kMjpegFrameHeaderSize || payload > parts_.options.frameBytes) {
        if (logThisFrame(n)) {
            logger_->warn("[videoProcessThread] MJPEG SHM size insufficient: capacity={} required={}",
                          parts_.options.frameBytes, payload);
        }
        return;
    }
    if (!parts_.channel.claimSlot()) {
        if (logThisFrame(n)) {
            logger_->debug("[videoProcessThread] Dropped native MJPEG frame - reader busy");
        }
        return;
    }
    uint8_t* slot = parts_.channel.slot();
    if (slot == nullptr || !ov::binder::writeMjpegFrameRecord(slot, capacity, std::span<const uint8_t>(jpeg, bytes),
                                                              width, height, timestampMs)) {
        parts_.channel.giveBack();
        return;
    }
    parts_.channel.publish();
    if (logThisFrame(n)) {
        logger_->info("[videoProcessThread] Native MJPEG written to SHM: {}x{} {}bytes", width, height, payload);
    }
}

}  // namespace device_helper
