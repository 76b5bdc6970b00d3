// The frame pipeline: routing each camera frame on the streaming layer's
// callback thread, and the video thread that decodes frames straight into
// the shared-memory slot (or writes them there as native MJPEG records).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "device_helper_service_impl.h"
#include "frame_slot.h"
#include "ipc_utils.h"
#include "uvc_stream.h"
#include "uvc_stream_frame.h"

namespace device_helper {

namespace {

constexpr size_t kRawQueueLimit = 3;
constexpr std::chrono::milliseconds kVideoWait{50};
// Diagnostics inside the frame loop: one frame in 30.
constexpr int32_t kLogEvery = 30;
// Buffers kept for reuse: the queue's three plus the one being handled.
constexpr size_t kSpareBufferLimit = kRawQueueLimit + 1;

bool logThisFrame(int32_t n)
{
    return n % kLogEvery == 1;
}

int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isCompressed(const uvc_frame_t* frame)
{
    return frame->frame_format == UVC_FRAME_FORMAT_MJPEG || frame->frame_format == UVC_FRAME_FORMAT_COMPRESSED;
}

// Keeps a handled frame's buffer for a later frame; rawMutex held.
void recycleLocked(DeviceHelperServiceImpl::Session& session, std::vector<uint8_t>&& buffer)
{
    if (buffer.capacity() != 0 && session.spareFrameBuffers.size() < kSpareBufferLimit) {
        buffer.clear();
        session.spareFrameBuffers.push_back(std::move(buffer));
    }
}

}  // namespace

void DeviceHelperServiceImpl::frameCallbackStatic(uvc_frame_t* frame, void* userData)
{
    auto* session = static_cast<Session*>(userData);
    if (session != nullptr && session->owner != nullptr) {
        session->owner->onFrame(session, frame);
    }
}

void DeviceHelperServiceImpl::queueStillFrame(Session& session, std::vector<uint8_t> data)
{
    std::lock_guard<std::mutex> lock(session.stillMutex);
    session.stillQueue.push_back(Session::StillFrame{std::move(data), session.stillSequence});
    ++session.stillSequence;
    session.stillCv.notify_one();
}

void DeviceHelperServiceImpl::onFrame(Session* session, uvc_frame_t* frame)
{
    if (frame == nullptr || session == nullptr || !session->isStreaming.load() || !isCompressed(frame)) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(frame->data);
    const size_t size = bytes != nullptr ? frame->data_bytes : 0;
    const std::shared_ptr<const Session::StillSettings> settings = session->stillSettings();

    // In pair mode the camera's still frames go to the still queue only.
    if (settings->pairImage && stillFlagOf(frame) != 0) {
        queueStillFrame(*session, std::vector<uint8_t>(bytes, bytes + size));
        return;
    }

    const bool raw = session->rawCaptureRequested.exchange(false);
    if (raw && !settings->stillInStream) {
        queueStillFrame(*session, std::vector<uint8_t>(bytes, bytes + size));
    }

    // The one copy of the frame, into a buffer handled before when there is one.
    std::vector<uint8_t> buffer;
    {
        std::lock_guard<std::mutex> lock(session->rawMutex);
        if (!session->spareFrameBuffers.empty()) {
            buffer = std::move(session->spareFrameBuffers.back());
            session->spareFrameBuffers.pop_back();
        }
    }
    buffer.assign(bytes, bytes + size);
    Session::RawFrame entry{std::move(buffer), static_cast<int32_t>(frame->width), static_cast<int32_t>(frame->height),
                            steadyMilliseconds(), raw};
    {
        std::lock_guard<std::mutex> lock(session->rawMutex);
        while (session->rawQueue.size() >= kRawQueueLimit) {
            recycleLocked(*session, std::move(session->rawQueue.front().data));
            session->rawQueue.pop_front();
        }
        session->rawQueue.push_back(std::move(entry));
    }
    session->rawCv.notify_one();
}

void DeviceHelperServiceImpl::videoProcessThreadFunc(Session* sessionPtr)
{
    Session& session = *sessionPtr;
    logger->info("[videoProcessThread] Started for device={}", session.deviceId);

    Session::RawFrame frame;
    while (!session.videoThreadStop.load()) {
        {
            std::unique_lock<std::mutex> lock(session.rawMutex);
            // The previous frame's buffer goes back to the callback thread.
            recycleLocked(session, std::move(frame.data));
            frame.data = {};
            session.rawCv.wait_until(lock, std::chrono::steady_clock::now() + kVideoWait, [&session] {
                return !session.rawQueue.empty() || session.videoThreadStop.load();
            });
            if (session.videoThreadStop.load()) {
                break;
            }
            if (session.rawQueue.empty()) {
                if (session.stream && session.stream->hasEnded()) {
                    lock.unlock();
                    endChannelOfEndedStream(session);
                    break;
                }
                continue;
            }
            frame = std::move(session.rawQueue.front());
            session.rawQueue.pop_front();
        }

        const int32_t n = ++session.logFrameCount;

        const SteadyTime now = std::chrono::steady_clock::now();
        if (session.lastFrameTime == SteadyTime{}) {
            session.lastFrameTime = now;
            session.windowFrames = 0;
            session.windowIntervalMs = 0;
        } else {
            ++session.windowFrames;
            session.windowIntervalMs +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - session.lastFrameTime).count() / 1000000;
            session.lastFrameTime = now;
            if (n % kLogEvery == 0) {
                const int fps = session.windowIntervalMs > 0
                                    ? static_cast<int>(static_cast<int64_t>(session.windowFrames) * 1000 /
                                                       session.windowIntervalMs)
                                    : 0;
                logger->info("[videoProcessThread] device={} frame=#{} size={}x{} bytes={} fps={}", session.deviceId,
                             n, frame.width, frame.height, frame.data.size(), fps);
                session.windowFrames = 0;
                session.windowIntervalMs = 0;
            }
        }

        handleVideoFrame(session, frame.data, frame.width, frame.height, frame.timestampMs, frame.rawCapture, n);
    }
    logger->info("[videoProcessThread] Stopped for device={}", session.deviceId);
}

void DeviceHelperServiceImpl::endChannelOfEndedStream(Session& session)
{
    // The client learns that a stream has ended when its channel goes (its
    // reader finds the segment's name gone). Without this it would wait on a
    // stream that delivers nothing, for good.
    logger->error("[videoProcessThread] The camera ended the stream of {}: no frame will come; closing its channel",
                  session.deviceId);
    session.channel.removeNames();
    session.streamEnded.store(true);
}

void DeviceHelperServiceImpl::handleVideoFrame(Session& session, std::vector<uint8_t>& jpeg, int width, int height,
                                               int64_t timestampMs, bool rawCapture, int32_t n)
{
    int subsampling = 0;
    int colorspace = 0;
    if (!session.tjHandle.readHeader(jpeg.data(), jpeg.size(), width, height, subsampling, colorspace)) {
        if (logThisFrame(n)) {
            logger->warn("[videoProcessThread] tjDecompressHeader3 failed: {}", session.tjHandle.errorText());
        }
        // A fresh decompressor keeps one bad frame from ending the picture.
        session.tjHandle.renew();
        return;
    }

    const std::shared_ptr<const Session::StillSettings> settings = session.stillSettings();
    if (settings->stillInStream && !settings->pairImage && width > settings->stillStreamWidth) {
        logger->info("[videoProcessThread] Still image detected: {}x{} > stream {}x{}, routing to stillQueue", width,
                     height, settings->stillStreamWidth, settings->stillStreamHeight);
        queueStillFrame(session, std::move(jpeg));
        jpeg = {};
        return;
    }

    if (session.decodeFrame) {
        writeDecodedFrame(session, jpeg.data(), jpeg.size(), width, height, timestampMs, n);
    } else {
        writeNativeFrame(session, jpeg.data(), jpeg.size(), width, height, timestampMs, rawCapture, n);
    }
}

void DeviceHelperServiceImpl::writeDecodedFrame(Session& session, const uint8_t* jpeg, size_t bytes, int width,
                                                int height, int64_t timestampMs, int32_t n)
{
    static const std::string kFormatBgr24 = "bgr24";
    static const std::vector<uint8_t> kNoBytes;

    const uint64_t need = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3;
    const uint64_t capacity = session.channel.capacity();
    if (capacity < need) {
        if (logThisFrame(n)) {
            logger->warn("[videoProcessThread] SHM size insufficient: {} < {}", capacity, need);
        }
        return;
    }
    if (!session.channel.claimSlot()) {
        if (logThisFrame(n)) {
            logger->debug("[videoProcessThread] Dropped frame - reader busy");
        }
        return;
    }
    uint8_t* slot = session.channel.slot();
    if (slot == nullptr) {
        if (logThisFrame(n)) {
            logger->warn("[videoProcessThread] SHM payload buffer is null");
        }
        session.channel.giveBack();
        return;
    }
    // The slot is ours now: its lines come back from the reader's cache in
    // one pass rather than store by store inside the decode.
    ov::binder::ownSlotCacheLines(slot, need);
    if (!session.tjHandle.decodeToBgr(jpeg, bytes, slot, width, height)) {
        if (logThisFrame(n)) {
            logger->warn("[videoProcessThread] tjDecompress2 failed: {}", session.tjHandle.errorText());
        }
        session.channel.giveBack();
        return;
    }
    session.channel.publish();
    if (logThisFrame(n)) {
        logger->info("[videoProcessThread] MJPEG decoded to SHM: {}x{} {}bytes → BGR {}bytes", width, height, bytes,
                     need);
    }
    invokeCallback([&](IDeviceHelperCallback& cb) {
        cb.onFrameReceived(session.deviceId, width, height, kFormatBgr24, kNoBytes, timestampMs);
    });
}

void DeviceHelperServiceImpl::writeNativeFrame(Session& session, const uint8_t* jpeg, size_t bytes, int width,
                                               int height, int64_t timestampMs, bool rawCapture, int32_t n)
{
    const bool wanted = session.captureRawOnly ? rawCapture : (rawCapture || session.deliverNativeMjpeg);
    if (!wanted) {
        return;
    }
    const uint64_t payload = bytes;
    const uint64_t capacity = session.channel.capacity();
    if (capacity < payload + ov::binder::kMjpegFrameHeaderSize || payload > session.frameBytes) {
        if (logThisFrame(n)) {
            logger->warn("[videoProcessThread] MJPEG SHM size insufficient: capacity={} required={}",
                         session.frameBytes, payload);
        }
        return;
    }
    if (!session.channel.claimSlot()) {
        if (logThisFrame(n)) {
            logger->debug("[videoProcessThread] Dropped native MJPEG frame - reader busy");
        }
        return;
    }
    uint8_t* slot = session.channel.slot();
    if (slot == nullptr ||
        !ov::binder::writeMjpegFrameRecord(slot, capacity, std::span<const uint8_t>(jpeg, bytes), width, height,
                                           timestampMs)) {
        session.channel.giveBack();
        return;
    }
    session.channel.publish();
    if (logThisFrame(n)) {
        logger->info("[videoProcessThread] Native MJPEG written to SHM: {}x{} {}bytes", width, height, payload);
    }
}

}  // namespace device_helper
