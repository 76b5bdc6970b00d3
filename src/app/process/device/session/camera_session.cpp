// Stream start and stop: format negotiation with its fallbacks, the USB handle
// recovery, the frame channel (segment and two semaphores), the decompressor
// and the session's two worker threads.

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "device_helper_service_impl.h"
#include "frame_slot.h"
#include "ipc_utils.h"
#include "platform/log_text.h"
#include "platform/unique_fd.h"
#include "usb_control_timeout.h"
#include "uvc_library_context.h"
#include "uvc_open_watchdog.h"
#include "uvc_stream.h"

#ifndef OV_UVC_DIAG_FILE
#error "OV_UVC_DIAG_FILE must name the diagnostic file"
#endif

namespace device_helper {

// The negotiation's probe requests are bounded like the service's own.
static_assert(kUsbControlTimeout == DeviceHelperServiceImpl::controlRequestTimeout);

namespace {

constexpr int kFormatMjpeg = UVC_FRAME_FORMAT_MJPEG;  // 7
constexpr size_t kChannelSuffixLength = 20;
// The largest frame slot a stream start creates: room for a 7680x4320 BGR
// picture (99.5 MB) twice over.
constexpr uint64_t kMaxFrameSlotCapacity = uint64_t{256} << 20;
// Written at every stream start: libuvc's dump of the camera's descriptors.
constexpr const char* kDiagnosticFile = OV_UVC_DIAG_FILE;

struct StreamSize {
    int64_t width = 0;
    int64_t height = 0;
};

struct Resolution {
    int width;
    int height;
};

// Sizes tried, as MJPEG, when the camera refuses the requested size.
constexpr Resolution commonResolutions[] = {{1920, 1080}, {1280, 720}, {640, 480}, {320, 240}};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

const char* uvcErrorText(int error)
{
    return uvc_strerror(static_cast<uvc_error_t>(error));
}

// One negotiation: a zeroed control block, frame rate 0 (the camera's first
// interval for the format and size).
uvc_error_t negotiate(uvc_device_handle_t* handle, int format, int width, int height, uvc_stream_ctrl_t& ctrl)
{
    ctrl = uvc_stream_ctrl_t{};
    return uvc_get_stream_ctrl_format_size(handle, &ctrl, static_cast<uvc_frame_format>(format), width, height, 0);
}

// A negotiation that ended without the camera's answer (it is gone or does
// not answer within the control request limit).
bool cameraDoesNotAnswer(uvc_error_t error)
{
    return error == UVC_ERROR_TIMEOUT || error == UVC_ERROR_NO_DEVICE;
}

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

// What a start was asked for, kept for the stream's life: the video thread
// reads the delivery options, the still thread the starting client. A
// fallback may have negotiated a larger size than the one asked for: a frame
// holds the larger of the two pictures.
void recordStreamOptions(DeviceHelperServiceImpl::Session& session, const std::optional<ClientIdentity>& client,
                         int width, int height, const StreamSize& negotiated, bool decodeFrame, bool deliverNativeMjpeg,
                         bool captureRawOnly)
{
    session.streamWidth = width;
    session.streamHeight = height;
    session.nativePassthrough = !decodeFrame;
    session.decodeFrame = decodeFrame;
    session.deliverNativeMjpeg = deliverNativeMjpeg;
    session.captureRawOnly = captureRawOnly;
    // In unsigned 64 bits: a signed product of two extreme ints times 3 can
    // overflow. A size without pixels counts 0; such a start fails when its
    // frame slot is made.
    session.frameBytes = std::max(pictureBytes(width, height), pictureBytes(negotiated.width, negotiated.height));
    session.streamClient = client;
}

}  // namespace

std::string DeviceHelperServiceImpl::channelSuffix(const std::string& deviceId)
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

bool DeviceHelperServiceImpl::startStreaming(const std::string& deviceId, int width, int height, int fps,
                                             int format, bool decodeFrame, bool deliverNativeMjpeg,
                                             bool captureRawOnly, std::string& shmName,
                                             std::string& semNotEmptyName, std::string& semEmptyName)
{
    return startStreamingFor(std::nullopt, deviceId, width, height, fps, format, decodeFrame, deliverNativeMjpeg,
                             captureRawOnly, shmName, semNotEmptyName, semEmptyName);
}

bool DeviceHelperServiceImpl::startStreamingFor(const std::optional<ClientIdentity>& client,
                                                const std::string& deviceId, int width, int height, int fps,
                                                int format, bool decodeFrame, bool deliverNativeMjpeg,
                                                bool captureRawOnly, std::string& shmName,
                                                std::string& semNotEmptyName, std::string& semEmptyName)
{
    logger->info("[startStreaming] Looking for deviceId: {}, available sessions:", ov::platform::logText(deviceId));
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        for (const auto& entry : sessions) {
            logger->info("  - session key: {}", entry.first);
        }
    }

    SessionRef session = getSession(deviceId);
    std::unique_lock<std::mutex> streamLock;
    if (session) {
        streamLock = std::unique_lock<std::mutex>(session->streamMutex);
    }
    if (!session || session->camera.deviceHandle() == nullptr) {
        logger->error("[startStreaming] Session not found or deviceHandle is null for: {}",
                      ov::platform::logText(deviceId));
        return false;
    }
    return startStreamingLocked(*session, client, width, height, fps, format, decodeFrame, deliverNativeMjpeg,
                                captureRawOnly, shmName, semNotEmptyName, semEmptyName);
}

bool DeviceHelperServiceImpl::startStreamingLocked(Session& session, const std::optional<ClientIdentity>& client,
                                                   int width, int height, int fps, int format, bool decodeFrame,
                                                   bool deliverNativeMjpeg, bool captureRawOnly,
                                                   std::string& shmName, std::string& semNotEmptyName,
                                                   std::string& semEmptyName)
{
    logger->info(
        "[startStreaming] Session found, deviceHandle={}, isStreaming={}, width={}, height={}, fps={}, format={}, "
        "decodeFrame={}, deliverNativeMjpeg={}, captureRawOnly={}",
        static_cast<const void*>(session.camera.deviceHandle()), session.isStreaming.load(), width, height, fps, format,
        decodeFrame, deliverNativeMjpeg, captureRawOnly);

    if (!decodeFrame && format != kFormatMjpeg) {
        logger->error("[startStreaming] Native passthrough only supports MJPEG, format={}", format);
        return false;
    }

    if (session.isStreaming.load() && session.streamEnded.load()) {
        // The camera ended the last stream; its channel is gone. Stopped now,
        // it starts afresh below instead of handing out names that no longer
        // exist.
        logger->warn("[startStreaming] The camera ended the previous stream of {}; starting anew", session.deviceId);
        stopStreamingLocked(session);
    }
    if (session.isStreaming.load()) {
        return shareRunningStream(session, decodeFrame, deliverNativeMjpeg, captureRawOnly, shmName, semNotEmptyName,
                                  semEmptyName);
    }

    if (!logDeviceDescriptor(session)) {
        return false;
    }
    writeDiagnosticDump(session);

    if (!startCameraStream(session, format == 0 ? kFormatMjpeg : format, width, height)) {
        return false;
    }
    // From here the camera stream runs; its frames are ignored until
    // isStreaming is set.

    StreamSize negotiated;
    if (session.stream) {
        negotiated = StreamSize{session.stream->setup().width, session.stream->setup().height};
    }
    recordStreamOptions(session, client, width, height, negotiated, decodeFrame, deliverNativeMjpeg, captureRawOnly);
    if (!createFrameChannel(session, client, width, height, decodeFrame) || !createDecompressor(session) ||
        !startWorkerThreads(session)) {
        return false;
    }
    // The caller's names are written only once the start can no longer fail.
    shmName = session.channel.shmName();
    semNotEmptyName = session.channel.semNotEmptyName();
    semEmptyName = session.channel.semEmptyName();
    logger->info("[startStreaming] Started async video processing thread for {}", session.deviceId);
    return true;
}

bool DeviceHelperServiceImpl::shareRunningStream(Session& session, bool decodeFrame, bool deliverNativeMjpeg,
                                                 bool captureRawOnly, std::string& shmName,
                                                 std::string& semNotEmptyName, std::string& semEmptyName)
{
    if (session.nativePassthrough == !decodeFrame && session.decodeFrame == decodeFrame &&
        session.deliverNativeMjpeg == deliverNativeMjpeg && session.captureRawOnly == captureRawOnly) {
        shmName = session.channel.shmName();
        semNotEmptyName = session.channel.semNotEmptyName();
        semEmptyName = session.channel.semEmptyName();
        logger->info("[startStreaming] Already streaming, returning existing SHM: shm={} semNotEmpty={} semEmpty={}",
                     shmName, semNotEmptyName, semEmptyName);
        return true;
    }
    logger->warn("[startStreaming] Existing stream options do not match the requested mode for {}", session.deviceId);
    return false;
}

bool DeviceHelperServiceImpl::logDeviceDescriptor(Session& session)
{
    uvc_device_descriptor_t* descriptor = nullptr;
    const uvc_error_t descriptorError = uvc_get_device_descriptor(session.camera.device(), &descriptor);
    if (descriptorError != UVC_SUCCESS || descriptor == nullptr) {
        logger->error("[startStreaming] Failed to get device descriptor: {}",
                      descriptorError != UVC_SUCCESS ? uvcErrorText(descriptorError) : "null descriptor");
        if (descriptor != nullptr) {
            uvc_free_device_descriptor(descriptor);
        }
        return false;
    }
    logger->info("[startStreaming] Device descriptor: vid={:#06x}, pid={:#06x}, serial={}", descriptor->idVendor,
                 descriptor->idProduct, descriptor->serialNumber != nullptr ? descriptor->serialNumber : "null");
    uvc_free_device_descriptor(descriptor);
    return true;
}

bool DeviceHelperServiceImpl::startCameraStream(Session& session, int fmt, int width, int height)
{
    uvc_stream_ctrl_t ctrl{};
    if (!negotiateStream(session, fmt, width, height, ctrl)) {
        return false;
    }
    logger->info("[startStreaming] stream ctrl OK: format={} frame={} interval={}", ctrl.bFormatIndex,
                 ctrl.bFrameIndex, ctrl.dwFrameInterval);

    const uvc_error_t startError = startLibraryStream(session, ctrl);
    if (startError == UVC_ERROR_NOT_SUPPORTED) {
        // A format the streaming layer cannot name: a new handle would not
        // change that, so no recovery.
        logger->error("[startStreaming] uvc_start_streaming failed: {} — the negotiated format cannot be streamed",
                      uvcErrorText(startError));
        return false;
    }
    return startError == UVC_SUCCESS || recoverUsbHandle(session, startError, fmt, width, height);
}

bool DeviceHelperServiceImpl::createFrameChannel(Session& session, const std::optional<ClientIdentity>& client,
                                                 int width, int height, bool decodeFrame)
{
    // Objects an earlier stream left behind go first: destroying them
    // unlinks their names, which the new objects are about to take.
    releaseStreamResources(session, false);

    std::optional<ov::binder::Owner> owner;
    if (client) {
        owner = ov::binder::Owner{client->uid, client->gid};
    }
    try {
        // A size without pixels gives no capacity; it fails like a segment
        // that cannot be made.
        std::optional<uint64_t> capacity = ov::binder::frameSlotCapacity(width, height, decodeFrame);
        if (!capacity) {
            throw std::invalid_argument("no frame slot for a " + std::to_string(width) + "x" +
                                        std::to_string(height) + " stream");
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
        capacity = std::max(*capacity, session.frameBytes + (decodeFrame ? 0 : ov::binder::kMjpegFrameHeaderSize));

        const std::string suffix = channelSuffix(session.deviceId);
        try {
            createChannelObjects(session, suffix, *capacity, owner, /*replaceLeftovers=*/true);
        } catch (const ov::binder::NameTakenError& e) {
            // Anyone may make names in /dev/shm: another user who holds the
            // predictable ones must not keep the camera from streaming. This
            // stream's names get a suffix nobody can guess; the reply carries
            // them as always.
            session.channel.close(ov::binder::FrameChannelWriter::CloseOrder::kSegmentFirst);
            logger->warn("[startStreaming] Channel names of {} are taken by someone else ({}); using fresh ones",
                         session.deviceId, e.what());
            createChannelObjects(session, suffix + "_" + unguessableSuffix(), *capacity, owner,
                                 /*replaceLeftovers=*/false);
        }
    } catch (const std::exception& e) {
        logger->error("[startStreaming] Failed to create shared memory/semaphore: {}", e.what());
        abandonCameraStart(session);
        return false;
    }
    return true;
}

void DeviceHelperServiceImpl::createChannelObjects(Session& session, const std::string& suffix, uint64_t capacity,
                                                   const std::optional<ov::binder::Owner>& owner, bool replaceLeftovers)
{
    using Object = ov::binder::FrameChannelWriter::Object;
    session.channel.create(suffix, capacity, owner, replaceLeftovers,
                           [this, capacity](Object object, const std::string& name) {
                               switch (object) {
                               case Object::kSegment:
                                   logger->info("[startStreaming] Created shared memory: {} size={}", name, capacity);
                                   break;
                               case Object::kSemNotEmpty:
                                   logger->info("[startStreaming] Created semNotEmpty: {} (initial=0)", name);
                                   break;
                               case Object::kSemEmpty:
                                   logger->info("[startStreaming] Created semEmpty: {} (initial=1)", name);
                                   break;
                               }
                           });
}

bool DeviceHelperServiceImpl::createDecompressor(Session& session)
{
    session.tjHandle = TurboJpegDecompressor::create();
    if (!session.tjHandle) {
        logger->error("[startStreaming] Failed to initialize turbojpeg decompressor");
        abandonCameraStart(session);
        return false;
    }
    logger->info("[startStreaming] Initialized turbojpeg decompressor");
    return true;
}

void DeviceHelperServiceImpl::abandonCameraStart(Session& session)
{
    session.channel.close(ov::binder::FrameChannelWriter::CloseOrder::kSegmentFirst);
    stopLibraryStream(session);
}

void DeviceHelperServiceImpl::writeDiagnosticDump(Session& session)
{
    logger->info("[startStreaming] Device diagnostic info:");
    // Never write through what is there: whatever has the name goes, and the
    // file is made anew, refusing to follow a link planted in between.
    ::unlink(kDiagnosticFile);
    ov::platform::UniqueFd fd(::open(kDiagnosticFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    const std::unique_ptr<FILE, FileCloser> file(fd ? ::fdopen(fd.get(), "w+") : nullptr);
    if (!file) {
        logger->warn("[startStreaming] Could not open diagnostic file");
        return;
    }
    fd.release();  // the stream owns the descriptor now
    uvc_print_diag(session.camera.deviceHandle(), file.get());
    std::fflush(file.get());
    // Read back through the same descriptor: the file that was written.
    std::rewind(file.get());
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&line, &capacity, file.get())) >= 0) {
        std::string_view text(line, static_cast<size_t>(length));
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        logger->info("  {}", text);
    }
    std::free(line);
}

bool DeviceHelperServiceImpl::negotiateStream(Session& session, int fmt, int width, int height,
                                              uvc_stream_ctrl_t& ctrl)
{
    uvc_error_t error = negotiate(session.camera.deviceHandle(), fmt, width, height, ctrl);
    if (error == UVC_SUCCESS) {
        return true;
    }
    if (cameraDoesNotAnswer(error)) {
        // Another format or size would wait for the same silent camera once
        // more per attempt.
        logger->error("[startStreaming] format {} {}x{} failed ({}), the camera does not answer", fmt, width, height,
                      uvcErrorText(error));
        return false;
    }
    logger->warn("[startStreaming] format {} {}x{} failed ({}), trying MJPEG same size...", fmt, width, height,
                 uvcErrorText(error));
    error = negotiate(session.camera.deviceHandle(), kFormatMjpeg, width, height, ctrl);
    if (error == UVC_SUCCESS) {
        return true;
    }
    if (cameraDoesNotAnswer(error)) {
        logger->error("[startStreaming] MJPEG {}x{} failed ({}), the camera does not answer", width, height,
                      uvcErrorText(error));
        return false;
    }
    logger->warn("[startStreaming] MJPEG {}x{} also failed ({}), trying common resolutions...", width, height,
                 uvcErrorText(error));
    for (const Resolution& size : commonResolutions) {
        error = negotiate(session.camera.deviceHandle(), kFormatMjpeg, size.width, size.height, ctrl);
        if (error == UVC_SUCCESS) {
            logger->info("[startStreaming] Found working resolution: {}x{}", size.width, size.height);
            return true;
        }
        if (cameraDoesNotAnswer(error)) {
            logger->error("[startStreaming] MJPEG {}x{} failed ({}), the camera does not answer", size.width,
                          size.height, uvcErrorText(error));
            return false;
        }
    }
    logger->error("[startStreaming] No working resolution found");
    return false;
}

uvc_error_t DeviceHelperServiceImpl::startLibraryStream(Session& session, const uvc_stream_ctrl_t& ctrl)
{
    if (!session.stream) {
        // Stops and transfers of this handle complete on the session's own
        // libusb context.
        UvcLibraryContext* context = session.camera.context();
        session.stream =
            std::make_unique<UvcStream>(session.camera.deviceHandle(), context != nullptr ? context->usb() : nullptr);
    }
    return session.stream->start(ctrl, &DeviceHelperServiceImpl::frameCallbackStatic, &session);
}

bool DeviceHelperServiceImpl::recoverUsbHandle(Session& session, uvc_error_t startError, int fmt, int width,
                                               int height)
{
    logger->warn("[startStreaming] uvc_start_streaming failed: {} — attempting USB handle recovery",
                 uvcErrorText(startError));

    // The button watcher polls the handle that is about to be closed: it
    // pauses for the recovery and resumes on whatever handle results. Its
    // pause waits for a poll in flight, so it runs under the watchdog too; a
    // poll ends within buttonPollTimeout.
    std::lock_guard<std::mutex> hardDetectLock(session.hardDetectMutex);
    bool watcherPaused = false;
    bool recovered = false;
    {
        std::lock_guard<std::mutex> openLock(openMutex);
        std::unique_ptr<ScopedUvcOpenWatchdog> watchdog;
        try {
            watchdog = std::make_unique<ScopedUvcOpenWatchdog>(logger, session.deviceId);
        } catch (const std::system_error& e) {
            logger->error("[startStreaming] Could not start the open watchdog for {}: {}", session.deviceId,
                          e.what());
        }
        if (watchdog) {
            watcherPaused = session.hardDetectEnabled && session.hardDetectThread.joinable();
            if (watcherPaused) {
                session.hardDetectStop.exchange(true);
                session.hardDetectThread.join();
            }
            std::unique_ptr<UvcLibraryContext> oldContext;
            {
                std::unique_lock<std::shared_mutex> handleLock(session.handleMutex);
                oldContext = closeCameraHandle(session);
            }
            retireUvcContext(std::move(oldContext));
            // Waits out the hold-off of the context just retired, then
            // releases it.
            releaseRetiredUvcContextsBeforeOpen();
            recovered = reopenAndRestart(session, fmt, width, height);
        }
    }  // the watchdog is disarmed before openMutex is released

    if (watcherPaused) {
        session.hardDetectStop.store(false);
        try {
            session.hardDetectThread =
                std::thread(&DeviceHelperServiceImpl::hardDetectThreadFunc, this, &session);
        } catch (const std::system_error& e) {
            session.hardDetectEnabled = false;
            logger->error("[startStreaming] Could not resume the button watcher of {}: {}", session.deviceId,
                          e.what());
        }
    }
    return recovered;
}

bool DeviceHelperServiceImpl::reopenAndRestart(Session& session, int fmt, int width, int height)
{
    // Library contexts of the session's own, with their event thread, like
    // every open's.
    CameraHandle::Step step = CameraHandle::Step::kInit;
    int error = UVC_SUCCESS;
    CameraHandle camera =
        CameraHandle::find(cameraSearchVendorId(session.vid), session.pid, session.serial, step, error);
    if (camera.device() == nullptr) {
        if (step == CameraHandle::Step::kInit) {
            logger->error("[startStreaming] uvc_init failed during recovery");
        } else {
            logger->error("[startStreaming] uvc_find_device failed during recovery: {}", uvcErrorText(error));
        }
        return false;
    }
    error = camera.open();
    if (error != UVC_SUCCESS) {
        logger->error("[startStreaming] uvc_open failed during recovery: {}", uvcErrorText(error));
        return false;
    }
    uvc_device_handle_t* handle = camera.deviceHandle();
    {
        std::unique_lock<std::shared_mutex> handleLock(session.handleMutex);
        session.camera = std::move(camera);
    }
    logger->info("[startStreaming] USB handle recovered successfully");

    uvc_stream_ctrl_t ctrl{};
    error = negotiate(handle, fmt, width, height, ctrl);
    if (error != UVC_SUCCESS) {
        logger->error("[startStreaming] Stream ctrl failed after recovery: {}", uvcErrorText(error));
        return false;
    }
    logger->info("[startStreaming] Stream ctrl OK after recovery: format={} frame={} interval={}", ctrl.bFormatIndex,
                 ctrl.bFrameIndex, ctrl.dwFrameInterval);
    error = startLibraryStream(session, ctrl);
    if (error != UVC_SUCCESS) {
        logger->error("[startStreaming] uvc_start_streaming failed after recovery: {}", uvcErrorText(error));
        return false;
    }
    return true;
}

bool DeviceHelperServiceImpl::startWorkerThreads(Session& session)
{
    session.isStreaming.store(true);
    try {
        session.stillThreadStop.store(false);
        session.stillNotifyThread = std::thread(&DeviceHelperServiceImpl::stillNotifyThreadFunc, this, &session);
        pthread_setname_np(session.stillNotifyThread.native_handle(), "still-frames");
        session.videoThreadStop.store(false);
        session.streamEnded.store(false);
        session.videoProcessThread =
            std::thread(&DeviceHelperServiceImpl::videoProcessThreadFunc, this, &session);
        pthread_setname_np(session.videoProcessThread.native_handle(), "video-frames");
    } catch (const std::system_error& e) {
        // Undo the whole start: nothing of it may outlive a false result.
        logger->error("[startStreaming] Could not start the worker threads for {}: {}", session.deviceId,
                      e.what());
        session.isStreaming.store(false);
        stopLibraryStream(session);
        stopStillThread(session);
        releaseStreamResources(session, false);
        return false;
    }
    return true;
}

void DeviceHelperServiceImpl::stopStreaming(const std::string& deviceId)
{
    logger->info("[stopStreaming] Called for device={}", ov::platform::logText(deviceId));
    SessionRef session = getSession(deviceId);
    if (!session) {
        logger->info("[stopStreaming] No session found for device={}", ov::platform::logText(deviceId));
        return;
    }
    std::lock_guard<std::mutex> streamLock(session->streamMutex);
    stopStreamingLocked(*session);
}

void DeviceHelperServiceImpl::stopStreamingLocked(Session& session)
{
    const std::string& id = session.deviceId;
    if (session.isStreaming.load() && session.camera.deviceHandle() != nullptr) {
        try {
            if (requestVideoThreadStop(session)) {
                logger->info("[stopStreaming] Posted semEmpty to unblock video processing thread");
            }
        } catch (const std::exception& e) {
            logger->warn("[stopStreaming] Could not post semEmpty for {}: {}", id, e.what());
        }
        logger->info("[stopStreaming] Calling uvc_stop_streaming for device={}", id);
        stopLibraryStream(session);
        logger->info("[stopStreaming] uvc_stop_streaming done for device={}", id);
    }
    if (session.videoProcessThread.joinable()) {
        session.videoProcessThread.join();
        logger->info("[stopStreaming] Video processing thread joined for {}", id);
    }
    stopStillThread(session);
    releaseStreamResources(session, true);
    logger->info("[stopStreaming] Complete for device={}", id);
}

void DeviceHelperServiceImpl::releaseStreamResources(Session& session, bool log)
{
    const std::string& id = session.deviceId;
    if (session.tjHandle) {
        session.tjHandle.reset();
        if (log) {
            logger->info("[stopStreaming] Destroyed turbojpeg decompressor for {}", id);
        }
    }
    using Object = ov::binder::FrameChannelWriter::Object;
    session.channel.close(ov::binder::FrameChannelWriter::CloseOrder::kSemaphoresFirst,
                          [this, log, &id](Object object, const std::string&) {
                              if (!log) {
                                  return;
                              }
                              switch (object) {
                              case Object::kSemNotEmpty:
                                  logger->info("[stopStreaming] Closed semNotEmpty for {}", id);
                                  break;
                              case Object::kSemEmpty:
                                  logger->info("[stopStreaming] Closed semEmpty for {}", id);
                                  break;
                              case Object::kSegment:
                                  logger->info("[stopStreaming] Closed shared memory for {}", id);
                                  break;
                              }
                          });
}

}  // namespace device_helper
