// The camera session: stream start (format negotiation with its fallbacks,
// the USB handle recovery, the frame channel, the decompressor and the two
// worker threads) and stop, the frame and still threads, the teardown, and
// the session's control requests, still settings and listings.

#include "camera_session.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/process/device/device_id.h"
#include "app/process/device/uvc/usb_control_timeout.h"
#include "app/process/device/uvc/uvc_control_request.h"
#include "app/process/device/uvc/uvc_library_context.h"
#include "app/process/device/uvc/uvc_stream.h"
#include "app/process/device/uvc/uvc_stream_frame.h"
#include "camera_session_sink.h"
#include "device_control_list.h"
#include "device_resolutions.h"
#include "framework/binder/ovbinder/src/frame_slot.h"
#include "platform/log_text.h"
#include "stream_negotiation.h"
#include "uvc_open_watchdog.h"

namespace device_helper {

// The negotiation's probe requests are bounded like the session's own.
static_assert(kUsbControlTimeout == CameraSession::controlRequestTimeout);

namespace {

constexpr int kFormatMjpeg = UVC_FRAME_FORMAT_MJPEG;  // 7
constexpr size_t kChannelSuffixLength = 20;
// The largest frame slot a stream start creates: room for a 7680x4320 BGR
// picture (99.5 MB) twice over.
constexpr uint64_t kMaxFrameSlotCapacity = uint64_t{256} << 20;
// How long the worker threads wait for their queue before they look at
// their stop request again.
constexpr std::chrono::milliseconds kVideoWait{50};
constexpr std::chrono::milliseconds kStillWait{200};
constexpr mode_t kSaveDirectoryMode = 0755;
// wLength of a control request is 16 bits, bRequest 8.
constexpr int kMaxControlLength = 0xFFFF;
constexpr int kMaxRequestCode = 0xFF;
// The File-validate control: unit 1, selector 13.
constexpr uint8_t kFileValidateUnit = 1;
constexpr uint8_t kFileValidateSelector = 13;

// 16 hexadecimal digits from the kernel's random source: a channel name that
// another user cannot make before the daemon does. Throws std::system_error
// when the source fails.
std::string unguessableSuffix()
{
    uint8_t bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

// Bytes of a w x h BGR picture, 0 for a size without pixels.
uint64_t pictureBytes(int64_t width, int64_t height)
{
    return width > 0 && height > 0 ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 : 0;
}

// The options of a start for `client`. A fallback may have negotiated a
// larger size than the one asked for: a frame holds the larger of the two
// pictures.
StreamOptions streamOptionsOf(const std::optional<ClientIdentity>& client, int width, int height,
                              const UvcStreamSetup* negotiated, bool decodeFrame, bool deliverNativeMjpeg,
                              bool captureRawOnly)
{
    StreamOptions options;
    options.streamWidth = width;
    options.streamHeight = height;
    options.nativePassthrough = !decodeFrame;
    options.decodeFrame = decodeFrame;
    options.deliverNativeMjpeg = deliverNativeMjpeg;
    options.captureRawOnly = captureRawOnly;
    // In unsigned 64 bits: a signed product of two extreme ints times 3 can
    // overflow. A size without pixels counts 0; such a start fails when its
    // frame slot is made.
    options.frameBytes = pictureBytes(width, height);
    if (negotiated != nullptr) {
        options.frameBytes = std::max(options.frameBytes, pictureBytes(negotiated->width, negotiated->height));
    }
    options.streamClient = client;
    return options;
}

bool isCompressed(const uvc_frame_t* frame)
{
    return frame->frame_format == UVC_FRAME_FORMAT_MJPEG || frame->frame_format == UVC_FRAME_FORMAT_COMPRESSED;
}

}  // namespace

// ---------------------------------------------------------------- construction

CameraSession::CameraSession(int32_t vid, int32_t pid, const std::string& serial, const std::string& deviceId,
                             CameraHandle camera, CameraSessionSink& sink, std::shared_ptr<spdlog::logger> logger)
    : vid_(vid), pid_(pid), serial_(serial), deviceId_(deviceId), sink_(sink), logger_(std::move(logger)),
      camera_(std::move(camera)),
      frameWriter_({deviceId_, options_, channel, tjHandle_, stills_, stillSettings_, sink_}, logger_),
      stillWriter_(stills_, stillSettings_, logger_), button_(deviceId_, camera_, sink_, logger_)
{
}

CameraSession::~CameraSession() = default;

std::string CameraSession::channelSuffix(const std::string& deviceId)
{
    std::string suffix = deviceId;
    for (char& c : suffix) {
        // '/' and control bytes (a serial may hold any) cannot stand in a
        // segment's or semaphore's name.
        const auto byte = static_cast<unsigned char>(c);
        if (c == ':' || c == '.' || c == '/' || byte < 0x20 || byte == 0x7F) {
            c = '_';
        }
    }
    if (suffix.size() > kChannelSuffixLength) {
        suffix.erase(0, suffix.size() - kChannelSuffixLength);
    }
    return suffix;
}

// ---------------------------------------------------------------- stream start

bool CameraSession::startStreaming(const std::optional<ClientIdentity>& client, int width, int height, int fps,
                                   int format, bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly,
                                   std::string& shmName, std::string& semNotEmptyName, std::string& semEmptyName)
{
    ov::MutexLocker streamLock(streamMutex);
    if (camera_.deviceHandle() == nullptr) {
        logger_->error("[startStreaming] Session not found or deviceHandle is null for: {}",
                       ov::platform::logText(deviceId_));
        return false;
    }
    return startStreamingLocked(client, width, height, fps, format, decodeFrame, deliverNativeMjpeg, captureRawOnly,
                                shmName, semNotEmptyName, semEmptyName);
}

bool CameraSession::startStreamingLocked(const std::optional<ClientIdentity>& client, int width, int height, int fps,
                                         int format, bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly,
                                         std::string& shmName, std::string& semNotEmptyName, std::string& semEmptyName)
{
    logger_->info(
        "[startStreaming] Session found, deviceHandle={}, isStreaming={}, width={}, height={}, fps={}, format={}, "
        "decodeFrame={}, deliverNativeMjpeg={}, captureRawOnly={}",
        static_cast<const void*>(camera_.deviceHandle()), isStreaming_.load(), width, height, fps, format, decodeFrame,
        deliverNativeMjpeg, captureRawOnly);

    if (!decodeFrame && format != kFormatMjpeg) {
        logger_->error("[startStreaming] Native passthrough only supports MJPEG, format={}", format);
        return false;
    }

    if (isStreaming_.load() && streamEnded.load()) {
        // The camera ended the last stream; its channel is gone. Stopped now,
        // it starts afresh below instead of handing out names that no longer
        // exist.
        logger_->warn("[startStreaming] The camera ended the previous stream of {}; starting anew", deviceId_);
        stopStreamingLocked();
    }
    if (isStreaming_.load()) {
        return shareRunningStream(decodeFrame, deliverNativeMjpeg, captureRawOnly, shmName, semNotEmptyName,
                                  semEmptyName);
    }

    if (!logDeviceDescriptor(camera_.device(), *logger_)) {
        return false;
    }
    writeDiagnosticDump(camera_.deviceHandle(), *logger_);

    if (!startCameraStream(format == 0 ? kFormatMjpeg : format, width, height)) {
        return false;
    }
    // From here the camera stream runs; its frames are ignored until
    // isStreaming is set.

    options_ = streamOptionsOf(client, width, height, stream_ ? &stream_->setup() : nullptr, decodeFrame,
                               deliverNativeMjpeg, captureRawOnly);
    if (!createFrameChannel(client, width, height, decodeFrame) || !createDecompressor() || !startWorkerThreads()) {
        return false;
    }
    // The caller's names are written only once the start can no longer fail.
    shmName = channel.shmName();
    semNotEmptyName = channel.semNotEmptyName();
    semEmptyName = channel.semEmptyName();
    logger_->info("[startStreaming] Started async video processing thread for {}", deviceId_);
    return true;
}

bool CameraSession::shareRunningStream(bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly,
                                       std::string& shmName, std::string& semNotEmptyName, std::string& semEmptyName)
{
    if (options_.nativePassthrough == !decodeFrame && options_.decodeFrame == decodeFrame &&
        options_.deliverNativeMjpeg == deliverNativeMjpeg && options_.captureRawOnly == captureRawOnly) {
        shmName = channel.shmName();
        semNotEmptyName = channel.semNotEmptyName();
        semEmptyName = channel.semEmptyName();
        logger_->info("[startStreaming] Already streaming, returning existing SHM: shm={} semNotEmpty={} semEmpty={}",
                      shmName, semNotEmptyName, semEmptyName);
        return true;
    }
    logger_->warn("[startStreaming] Existing stream options do not match the requested mode for {}", deviceId_);
    return false;
}

bool CameraSession::startCameraStream(int fmt, int width, int height)
{
    uvc_stream_ctrl_t ctrl{};
    if (!negotiateStream(camera_.deviceHandle(), fmt, width, height, ctrl, *logger_)) {
        return false;
    }
    logger_->info("[startStreaming] stream ctrl OK: format={} frame={} interval={}", ctrl.bFormatIndex,
                  ctrl.bFrameIndex, ctrl.dwFrameInterval);

    const uvc_error_t startError = startLibraryStream(ctrl);
    if (startError == UVC_ERROR_NOT_SUPPORTED) {
        // A format the streaming layer cannot name: a new handle would not
        // change that, so no recovery.
        logger_->error("[startStreaming] uvc_start_streaming failed: {} — the negotiated format cannot be streamed",
                       uvcErrorText(startError));
        return false;
    }
    return startError == UVC_SUCCESS || recoverUsbHandle(startError, fmt, width, height);
}

uvc_error_t CameraSession::startLibraryStream(const uvc_stream_ctrl_t& ctrl)
{
    if (!stream_) {
        // Stops and transfers of this handle complete on the session's own
        // libusb context.
        UvcLibraryContext* context = camera_.context();
        stream_ = std::make_unique<UvcStream>(camera_.deviceHandle(), context != nullptr ? context->usb() : nullptr);
    }
    return stream_->start(ctrl, &CameraSession::frameCallbackStatic, this);
}

bool CameraSession::recoverUsbHandle(uvc_error_t startError, int fmt, int width, int height)
{
    logger_->warn("[startStreaming] uvc_start_streaming failed: {} — attempting USB handle recovery",
                  uvcErrorText(startError));

    // The button watcher polls the handle that is about to be closed: it
    // pauses for the recovery and resumes on whatever handle results. Its
    // pause waits for a poll in flight, so it runs under the watchdog too; a
    // poll ends within buttonPollTimeout.
    ButtonWatcher::Hold buttonHold(button_);
    bool recovered = false;
    sink_.runAsOpenPipeline([&]() OV_REQUIRES(streamMutex) {
        std::unique_ptr<ScopedUvcOpenWatchdog> watchdog;
        try {
            watchdog = std::make_unique<ScopedUvcOpenWatchdog>(logger_, deviceId_);
        } catch (const std::system_error& e) {
            logger_->error("[startStreaming] Could not start the open watchdog for {}: {}", deviceId_, e.what());
            return;
        }
        buttonHold.pause();
        std::unique_ptr<UvcLibraryContext> oldContext;
        {
            ov::ExclusiveLocker handleLock(handleMutex);
            oldContext = closeCamera();
        }
        sink_.retireUvcContext(std::move(oldContext));
        // Waits out the hold-off of the context just retired, then releases
        // it.
        sink_.releaseRetiredUvcContextsBeforeOpen();
        recovered = reopenAndRestart(fmt, width, height);
    });  // the watchdog is disarmed before the next open pipeline may run
    return recovered;
}

bool CameraSession::reopenAndRestart(int fmt, int width, int height)
{
    // Library contexts of the session's own, with their event thread, like
    // every open's.
    CameraHandle::Step step = CameraHandle::Step::kInit;
    int error = UVC_SUCCESS;
    CameraHandle camera = CameraHandle::find(cameraSearchVendorId(vid_), pid_, serial_, step, error);
    if (camera.device() == nullptr) {
        if (step == CameraHandle::Step::kInit) {
            logger_->error("[startStreaming] uvc_init failed during recovery");
        } else {
            logger_->error("[startStreaming] uvc_find_device failed during recovery: {}", uvcErrorText(error));
        }
        return false;
    }
    error = camera.open();
    if (error != UVC_SUCCESS) {
        logger_->error("[startStreaming] uvc_open failed during recovery: {}", uvcErrorText(error));
        return false;
    }
    uvc_device_handle_t* handle = camera.deviceHandle();
    {
        ov::ExclusiveLocker handleLock(handleMutex);
        camera_ = std::move(camera);
    }
    logger_->info("[startStreaming] USB handle recovered successfully");

    uvc_stream_ctrl_t ctrl{};
    error = negotiate(handle, fmt, width, height, ctrl);
    if (error != UVC_SUCCESS) {
        logger_->error("[startStreaming] Stream ctrl failed after recovery: {}", uvcErrorText(error));
        return false;
    }
    logger_->info("[startStreaming] Stream ctrl OK after recovery: format={} frame={} interval={}", ctrl.bFormatIndex,
                  ctrl.bFrameIndex, ctrl.dwFrameInterval);
    error = startLibraryStream(ctrl);
    if (error != UVC_SUCCESS) {
        logger_->error("[startStreaming] uvc_start_streaming failed after recovery: {}", uvcErrorText(error));
        return false;
    }
    return true;
}

bool CameraSession::createFrameChannel(const std::optional<ClientIdentity>& client, int width, int height,
                                       bool decodeFrame)
{
    // Objects an earlier stream left behind go first: destroying them
    // unlinks their names, which the new objects are about to take.
    releaseStreamResources(false);

    std::optional<ov::binder::Owner> owner;
    if (client) {
        owner = ov::binder::Owner{client->uid, client->gid};
    }
    try {
        // A size without pixels gives no capacity; it fails like a segment
        // that cannot be made.
        std::optional<uint64_t> capacity = ov::binder::frameSlotCapacity(width, height, decodeFrame);
        if (!capacity) {
            throw std::invalid_argument("no frame slot for a " + std::to_string(width) + "x" + std::to_string(height) +
                                        " stream");
        }
        // The slot is sized for the requested picture even when a fallback
        // negotiated another size; the creator zeroes all of it. Without a
        // bound any caller could have the daemon fill memory with a segment
        // of its choosing (100000x100000 would ask for 30 GB).
        if (*capacity > kMaxFrameSlotCapacity) {
            throw std::invalid_argument("a " + std::to_string(width) + "x" + std::to_string(height) + " stream needs " +
                                        std::to_string(*capacity) + " bytes, more than the " +
                                        std::to_string(kMaxFrameSlotCapacity) + " a frame slot may hold");
        }
        // Room for a frame of the negotiated size too (frameBytes is the
        // larger picture); readers learn the capacity from the segment.
        capacity = std::max(*capacity, options_.frameBytes + (decodeFrame ? 0 : ov::binder::kMjpegFrameHeaderSize));

        const std::string suffix = channelSuffix(deviceId_);
        try {
            createChannelObjects(suffix, *capacity, owner, /*replaceLeftovers=*/true);
        } catch (const ov::binder::NameTakenError& e) {
            // Anyone may make names in /dev/shm: another user who holds the
            // predictable ones must not keep the camera from streaming. This
            // stream's names get a suffix nobody can guess; the reply carries
            // them as always.
            channel.close(ov::binder::FrameChannelWriter::CloseOrder::kSegmentFirst);
            logger_->warn("[startStreaming] Channel names of {} are taken by someone else ({}); using fresh ones",
                          deviceId_, e.what());
            createChannelObjects(suffix + "_" + unguessableSuffix(), *capacity, owner, /*replaceLeftovers=*/false);
        }
    } catch (const std::exception& e) {
        logger_->error("[startStreaming] Failed to create shared memory/semaphore: {}", e.what());
        abandonCameraStart();
        return false;
    }
    return true;
}

void CameraSession::createChannelObjects(const std::string& suffix, uint64_t capacity,
                                         const std::optional<ov::binder::Owner>& owner, bool replaceLeftovers)
{
    using Object = ov::binder::FrameChannelWriter::Object;
    channel.create(suffix, capacity, owner, replaceLeftovers, [this, capacity](Object object, const std::string& name) {
        switch (object) {
        case Object::kSegment:
            logger_->info("[startStreaming] Created shared memory: {} size={}", name, capacity);
            break;
        case Object::kSemNotEmpty:
            logger_->info("[startStreaming] Created semNotEmpty: {} (initial=0)", name);
            break;
        case Object::kSemEmpty:
            logger_->info("[startStreaming] Created semEmpty: {} (initial=1)", name);
            break;
        }
    });
}

bool CameraSession::createDecompressor()
{
    tjHandle_ = TurboJpegDecompressor::create();
    if (!tjHandle_) {
        logger_->error("[startStreaming] Failed to initialize turbojpeg decompressor");
        abandonCameraStart();
        return false;
    }
    logger_->info("[startStreaming] Initialized turbojpeg decompressor");
    return true;
}

void CameraSession::abandonCameraStart()
{
    channel.close(ov::binder::FrameChannelWriter::CloseOrder::kSegmentFirst);
    stopLibraryStream();
}

bool CameraSession::startWorkerThreads()
{
    isStreaming_.store(true);
    try {
        stills_.clearStop();
        stillNotifyThread = std::thread(&CameraSession::stillNotifyThreadFunc, this);
        pthread_setname_np(stillNotifyThread.native_handle(), "still-frames");
        rawFrames_.clearStop();
        streamEnded.store(false);
        videoProcessThread = std::thread(&CameraSession::videoProcessThreadFunc, this);
        pthread_setname_np(videoProcessThread.native_handle(), "video-frames");
    } catch (const std::system_error& e) {
        // Undo the whole start: nothing of it may outlive a false result.
        logger_->error("[startStreaming] Could not start the worker threads for {}: {}", deviceId_, e.what());
        isStreaming_.store(false);
        stopLibraryStream();
        stopStillThread();
        releaseStreamResources(false);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- stream stop

void CameraSession::stopStreaming()
{
    ov::MutexLocker streamLock(streamMutex);
    stopStreamingLocked();
}

void CameraSession::stopStreamingLocked()
{
    const std::string& id = deviceId_;
    if (isStreaming_.load() && camera_.deviceHandle() != nullptr) {
        try {
            if (requestVideoThreadStop()) {
                logger_->info("[stopStreaming] Posted semEmpty to unblock video processing thread");
            }
        } catch (const std::exception& e) {
            logger_->warn("[stopStreaming] Could not post semEmpty for {}: {}", id, e.what());
        }
        logger_->info("[stopStreaming] Calling uvc_stop_streaming for device={}", id);
        stopLibraryStream();
        logger_->info("[stopStreaming] uvc_stop_streaming done for device={}", id);
    }
    if (videoProcessThread.joinable()) {
        videoProcessThread.join();
        logger_->info("[stopStreaming] Video processing thread joined for {}", id);
    }
    stopStillThread();
    releaseStreamResources(true);
    logger_->info("[stopStreaming] Complete for device={}", id);
}

void CameraSession::stopStreamingForAll()
{
    ov::MutexLocker streamLock(streamMutex);
    if (!isStreaming_.load()) {
        return;
    }
    logger_->info("[stopAllStreaming] Stopping streaming for device={}", deviceId_);
    stopVideoPipeline();
    stopStillThread();
    // The channel and the decompressor go with the stream, as in
    // stopStreaming: a restart makes new ones, and replacing kept ones would
    // unlink the new channel's names and leak the decompressor.
    releaseStreamResources(/*log=*/false);
    logger_->info("[stopAllStreaming] Stopped streaming for device={}", deviceId_);
}

bool CameraSession::requestVideoThreadStop()
{
    isStreaming_.store(false);
    rawFrames_.requestStop();
    return channel.wakeWriter();
}

void CameraSession::stopVideoPipeline()
{
    try {
        requestVideoThreadStop();
    } catch (const std::exception& e) {
        logger_->warn("[closeDevice] Could not wake the video thread of {}: {}", deviceId_, e.what());
    }
    if (camera_.deviceHandle() != nullptr) {
        stopLibraryStream();
    }
    if (videoProcessThread.joinable()) {
        videoProcessThread.join();
    }
}

void CameraSession::stopLibraryStream()
{
    // Returns once the streaming layer's callback thread has ended.
    if (stream_ && stream_->isRunning()) {
        stream_->stop();
    }
}

void CameraSession::stopStillThread()
{
    stills_.requestStop();
    if (stillNotifyThread.joinable()) {
        stillNotifyThread.join();
    }
}

void CameraSession::releaseStreamResources(bool log)
{
    const std::string& id = deviceId_;
    if (tjHandle_) {
        tjHandle_.reset();
        if (log) {
            logger_->info("[stopStreaming] Destroyed turbojpeg decompressor for {}", id);
        }
    }
    using Object = ov::binder::FrameChannelWriter::Object;
    channel.close(ov::binder::FrameChannelWriter::CloseOrder::kSemaphoresFirst,
                  [this, log, &id](Object object, const std::string&) {
                      if (!log) {
                          return;
                      }
                      switch (object) {
                      case Object::kSemNotEmpty:
                          logger_->info("[stopStreaming] Closed semNotEmpty for {}", id);
                          break;
                      case Object::kSemEmpty:
                          logger_->info("[stopStreaming] Closed semEmpty for {}", id);
                          break;
                      case Object::kSegment:
                          logger_->info("[stopStreaming] Closed shared memory for {}", id);
                          break;
                      }
                  });
}

// ---------------------------------------------------------------- teardown

void CameraSession::shutdown()
{
    // Runs once no operation holds a reference to the session, so no stream
    // start or stop (which hold one) can run on it: streamMutex is not needed.
    if (isStreaming_.load() && camera_.deviceHandle() != nullptr) {
        stopVideoPipeline();
    }
    button_.stop();
    stopStillThread();
    tjHandle_.reset();
    channel.close(ov::binder::FrameChannelWriter::CloseOrder::kSegmentFirst);
    sink_.retireUvcContext(closeCamera());
}

std::unique_ptr<UvcLibraryContext> CameraSession::closeCamera()
{
    // The streaming layer refers to the handle: it goes first.
    stream_.reset();
    return camera_.close();
}

void CameraSession::acquireUse()
{
    ov::MutexLocker lock(useMutex);
    ++useCount;
}

void CameraSession::releaseUse()
{
    ov::MutexLocker lock(useMutex);
    if (--useCount == 0) {
        useCv.notify_all();
    }
}

void CameraSession::waitUntilUnused()
{
    ov::MutexLocker lock(useMutex);
    useCv.wait(lock, [this]() OV_REQUIRES(useMutex) { return useCount == 0; });
}

// ---------------------------------------------------------------- the frame path

void CameraSession::frameCallbackStatic(uvc_frame_t* frame, void* userData)
{
    auto* session = static_cast<CameraSession*>(userData);
    if (session != nullptr) {
        session->onFrame(frame);
    }
}

void CameraSession::onFrame(uvc_frame_t* frame)
{
    if (frame == nullptr || !isStreaming_.load() || !isCompressed(frame)) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(frame->data);
    const size_t size = bytes != nullptr ? frame->data_bytes : 0;
    const std::shared_ptr<const StillSettings> settings = stillSettings_.current();

    // In pair mode the camera's still frames go to the still queue only.
    if (settings->pairImage && stillFlagOf(frame) != 0) {
        stills_.push(std::vector<uint8_t>(bytes, bytes + size));
        return;
    }

    const bool raw = rawCaptureRequested.exchange(false);
    if (raw && !settings->stillInStream) {
        stills_.push(std::vector<uint8_t>(bytes, bytes + size));
    }
    const auto width = static_cast<int32_t>(frame->width);
    const auto height = static_cast<int32_t>(frame->height);
    // The streaming layer's buffer goes to the queue as it is when it may.
    UvcFrameBuffer* buffer = exchangeableBufferOf(frame);
    if (buffer != nullptr && buffer->data != nullptr && buffer->data.get() == bytes && buffer->bytes == size) {
        rawFrames_.exchange(*buffer, width, height, raw);
        return;
    }
    rawFrames_.push(bytes, size, width, height, raw);
}

void CameraSession::videoProcessThreadFunc()
{
    logger_->info("[videoProcessThread] Started for device={}", deviceId_);
    RawFrame frame;
    while (!rawFrames_.stopRequested()) {
        const RawFrameQueue::Wait waited = rawFrames_.waitForFrame(frame, kVideoWait);
        if (waited == RawFrameQueue::Wait::kStop) {
            break;
        }
        if (waited == RawFrameQueue::Wait::kEmpty) {
            if (stream_ && stream_->hasEnded()) {
                endChannelOfEndedStream();
                break;
            }
            continue;
        }
        const int32_t n = ++stats_.logFrameCount;
        countFrame(frame, n);
        frameWriter_.handleVideoFrame({frame.bytes(), frame.size()}, frame.width, frame.height, frame.timestampMs,
                                      frame.rawCapture, n);
    }
    logger_->info("[videoProcessThread] Stopped for device={}", deviceId_);
}

void CameraSession::countFrame(const RawFrame& frame, int32_t n)
{
    const SteadyTime now = std::chrono::steady_clock::now();
    if (stats_.lastFrameTime == SteadyTime{}) {
        stats_.lastFrameTime = now;
        stats_.windowFrames = 0;
        stats_.windowIntervalMs = 0;
        return;
    }
    ++stats_.windowFrames;
    stats_.windowIntervalMs +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - stats_.lastFrameTime).count() / 1000000;
    stats_.lastFrameTime = now;
    if (n % kLogEvery != 0) {
        return;
    }
    const int fps = stats_.windowIntervalMs > 0
                        ? static_cast<int>(static_cast<int64_t>(stats_.windowFrames) * 1000 / stats_.windowIntervalMs)
                        : 0;
    logger_->info("[videoProcessThread] device={} frame=#{} size={}x{} bytes={} fps={}", deviceId_, n, frame.width,
                  frame.height, frame.size(), fps);
    stats_.windowFrames = 0;
    stats_.windowIntervalMs = 0;
}

void CameraSession::endChannelOfEndedStream()
{
    // The client learns that a stream has ended when its channel goes (its
    // reader finds the segment's name gone). Without this it would wait on a
    // stream that delivers nothing, for good.
    logger_->error("[videoProcessThread] The camera ended the stream of {}: no frame will come; closing its channel",
                   deviceId_);
    channel.removeNames();
    streamEnded.store(true);
}

// ---------------------------------------------------------------- the still path

void CameraSession::stillNotifyThreadFunc()
{
    while (!stills_.stopRequested()) {
        StillFrame still;
        const StillQueue::Wait waited = stills_.waitForStill(still, kStillWait);
        if (waited == StillQueue::Wait::kStop) {
            break;  // queued stills wait for the next stream
        }
        if (waited == StillQueue::Wait::kEmpty) {
            continue;
        }
        const std::optional<StillWriter::Saved> saved = stillWriter_.save(still, options_.streamClient);
        if (!saved) {
            continue;
        }
        sendFileValidate(saved->kind);
        sink_.onStillImageReceived(deviceId_, saved->index, saved->path);
    }
}

void CameraSession::sendFileValidate(const char* kind)
{
    std::array<uint8_t, fileValidatePayload.size()> payload = fileValidatePayload;
    ov::SharedLocker handleLock(handleMutex);
    if (camera_.deviceHandle() == nullptr) {
        return;
    }
    const int result = uvcSetControl(camera_.deviceHandle(), kFileValidateUnit, kFileValidateSelector, payload.data(),
                                     static_cast<uint16_t>(payload.size()), controlRequestTimeout);
    logger_->info("[stillNotifyThread] File-validate sent ({}), ret={}", kind, result);
}

void CameraSession::setStillImageInStream(const std::optional<ClientIdentity>& client, int streamWidth,
                                          int streamHeight, const std::string& savePath, bool pairImage)
{
    auto settings = std::make_shared<StillSettings>();
    settings->stillInStream = true;
    settings->stillStreamWidth = streamWidth;
    settings->stillStreamHeight = streamHeight;
    settings->stillSavePath = savePath;
    settings->pairImage = pairImage;
    settings->client = client;
    stillSettings_.publish(std::move(settings));

    if (!savePath.empty()) {
        // One level, with the client's rights; an existing directory is fine.
        ScopedClientRights rights(client);
        if (rights.active()) {
            ::mkdir(savePath.c_str(), kSaveDirectoryMode);
        } else {
            logger_->warn("[setStillImageInStream] Could not act with the rights of the client for {}: errno={}",
                          ov::platform::logText(deviceId_), rights.error());
        }
    }
    logger_->info("[setStillImageInStream] device={}, streamSize={}x{}, savePath={}, pairImage={}",
                  ov::platform::logText(deviceId_), streamWidth, streamHeight, ov::platform::logText(savePath),
                  pairImage);
}

// ---------------------------------------------------------------- controls and listings

bool CameraSession::setDeviceControl(uint8_t unit, uint8_t ctrl, const std::vector<uint8_t>& data)
{
    ov::SharedLocker handleLock(handleMutex);
    if (camera_.deviceHandle() == nullptr) {
        return false;
    }
    // A longer request would go out silently cut to its low 16 bits.
    if (data.size() > static_cast<size_t>(kMaxControlLength)) {
        return false;
    }
    std::vector<uint8_t> buffer(data);  // libusb takes a mutable buffer
    const int result = uvcSetControl(camera_.deviceHandle(), unit, ctrl, buffer.empty() ? nullptr : buffer.data(),
                                     static_cast<uint16_t>(buffer.size()), controlRequestTimeout);
    return result >= 0;
}

bool CameraSession::getDeviceControl(uint8_t unit, uint8_t ctrl, int len, int reqCode, std::vector<uint8_t>& out)
{
    ov::SharedLocker handleLock(handleMutex);
    if (camera_.deviceHandle() == nullptr) {
        return false;
    }
    // A length or request code the request's fields cannot carry would go out
    // cut to a different request: refused before anything is sent, with out
    // left as it was.
    if (len < 0 || len > kMaxControlLength || reqCode < 0 || reqCode > kMaxRequestCode) {
        return false;
    }
    out.assign(static_cast<size_t>(len), 0);
    const int result =
        uvcGetControl(camera_.deviceHandle(), unit, ctrl, static_cast<uint8_t>(reqCode),
                      out.empty() ? nullptr : out.data(), static_cast<uint16_t>(len), controlRequestTimeout);
    if (result < 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(result));
    return true;
}

std::string CameraSession::getSupportedResolutions()
{
    ov::SharedLocker handleLock(handleMutex);
    if (camera_.deviceHandle() == nullptr) {
        logger_->warn("[getSupportedResolutions] Session not found for device={}", ov::platform::logText(deviceId_));
        return "[]";
    }
    int count = 0;
    const std::string json = supportedResolutionsJson(uvc_get_format_descs(camera_.deviceHandle()), count);
    logger_->info("[getSupportedResolutions] device={} count={}", ov::platform::logText(deviceId_), count);
    return json;
}

std::string CameraSession::getDeviceControls()
{
    ov::SharedLocker handleLock(handleMutex);
    uvc_device_handle_t* handle = camera_.deviceHandle();
    if (handle == nullptr) {
        logger_->warn("[getDeviceControls] Session not found for device={}", ov::platform::logText(deviceId_));
        return "[]";
    }
    const std::vector<AnnouncedControl> controls =
        announcedControls(uvc_get_input_terminals(handle), uvc_get_processing_units(handle));
    int count = 0;
    const std::string json = deviceControlsJson(
        controls,
        [handle](uint8_t unit, uint8_t selector, uint8_t request, uint8_t* data, uint16_t length) {
            return uvcGetControl(handle, unit, selector, request, data, length, controlRequestTimeout);
        },
        count);
    logger_->info("[getDeviceControls] device={} count={}", ov::platform::logText(deviceId_), count);
    return json;
}

// ---------------------------------------------------------------- SessionRef

SessionRef::SessionRef(CameraSession* session) : session_(session)
{
    if (session_ != nullptr) {
        session_->acquireUse();
    }
}

SessionRef::~SessionRef()
{
    if (session_ != nullptr) {
        session_->releaseUse();
    }
}

SessionRef::SessionRef(SessionRef&& other) noexcept : session_(std::exchange(other.session_, nullptr)) { }

SessionRef& SessionRef::operator=(SessionRef&& other) noexcept
{
    if (this != &other) {
        if (session_ != nullptr) {
            session_->releaseUse();
        }
        session_ = std::exchange(other.session_, nullptr);
    }
    return *this;
}

}  // namespace device_helper
