#include "uvc_stream.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/process/device/libuvc/libuvc_0_0_6_internals.h"
#include "usb_control_timeout.h"
#include "uvc_stream_assembler.h"
#include "uvc_stream_descriptors.h"

namespace device_helper {

namespace {

constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kClassInterfaceOut = 0x21;
constexpr uint16_t kVsCommitControl = 0x02;
constexpr unsigned kControlTimeoutMs = static_cast<unsigned>(kUsbControlTimeout.count());
constexpr unsigned kTransferTimeoutMs = 5000;
constexpr auto kStopSlice = std::chrono::milliseconds(50);
constexpr uint32_t kLogEvery = 30;
// The frame buffer size of the UVC library: cameras send stills (and now and
// then video frames) larger than they announce, and the library keeps every
// frame up to this size.
constexpr uint64_t kLibraryFrameBufferBytes = 16 * 1024 * 1024;
// Still frames the callback thread has not taken yet, kept when newer frames
// arrive instead of being replaced by them (a still pair is two).
constexpr size_t kMaxPendingStills = 2;

// libuvc reports libusb's errors with the same numbers.
uvc_error_t uvcError(int libusbError)
{
    return static_cast<uvc_error_t>(libusbError);
}

struct ConfigDescriptor {
    libusb_config_descriptor* descriptor = nullptr;
    ~ConfigDescriptor()
    {
        if (descriptor)
            libusb_free_config_descriptor(descriptor);
    }
};

bool hasHeaderOnlyPayloadQuirk(libusb_device* device)
{
    libusb_device_descriptor descriptor{};
    return libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS && descriptor.idVendor == 0x05ac &&
           descriptor.idProduct == 0x8501;
}

// Reads everything the start needs from the descriptors.
uvc_error_t describeStream(uvc_device_handle_t* device, libusb_device_handle* usb, const uvc_stream_ctrl_t& ctrl,
                           UvcStreamSetup& setup)
{
    libusb_device* usbDevice = libusb_get_device(usb);
    ConfigDescriptor config;
    if (libusb_get_active_config_descriptor(usbDevice, &config.descriptor) != LIBUSB_SUCCESS) {
        config.descriptor = nullptr;
        int result = libusb_get_config_descriptor(usbDevice, 0, &config.descriptor);
        if (result != LIBUSB_SUCCESS)
            return uvcError(result);
    }

    setup.interfaceNumber = ctrl.bInterfaceNumber;
    setup.bcdUVC = uvcVersionOf(*config.descriptor);
    setup.commitLength = streamControlLength(setup.bcdUVC);

    const libusb_interface* interface = findInterface(*config.descriptor, ctrl.bInterfaceNumber);
    if (!interface)
        return UVC_ERROR_INVALID_PARAM;
    std::optional<uint8_t> endpoint = streamingEndpointOf(*interface);
    if (!endpoint)
        return UVC_ERROR_INVALID_PARAM;
    setup.endpointAddress = *endpoint;

    std::optional<UvcFrameShape> shape =
        frameShapeOf(uvc_get_format_descs(device), ctrl.bFormatIndex, ctrl.bFrameIndex);
    if (!shape)
        return UVC_ERROR_INVALID_PARAM;
    if (shape->format == UVC_FRAME_FORMAT_UNKNOWN)
        return UVC_ERROR_NOT_SUPPORTED;
    setup.format = shape->format;
    setup.width = shape->width;
    setup.height = shape->height;
    setup.step = shape->step;

    // Room for the largest frame the camera may send: a video frame of the
    // negotiated size, a still image of one of its still sizes, and at least
    // what the UVC library keeps (a camera may send stills in the stream
    // without listing a still size).
    uint64_t videoBytes = ctrl.dwMaxVideoFrameSize != 0 ? ctrl.dwMaxVideoFrameSize : shape->maxFrameBufferSize;
    if (videoBytes == 0)
        return UVC_ERROR_INVALID_MODE;
    uint64_t capacity =
        std::max({videoBytes, largestStillImageBytes(*interface, ctrl.bFormatIndex), kLibraryFrameBufferBytes});
    if (capacity > std::numeric_limits<size_t>::max() / 4)
        return UVC_ERROR_NO_MEM;
    setup.frameCapacity = static_cast<size_t>(capacity);

    setup.isochronous = isIsochronous(*interface);
    if (setup.isochronous) {
        std::optional<UvcIsoAltSetting> alt =
            chooseIsoAltSetting(*interface, setup.endpointAddress, ctrl.dwMaxPayloadTransferSize);
        if (!alt)
            return UVC_ERROR_INVALID_MODE;
        setup.altSetting = alt->altSetting;
        setup.bytesPerPacket = alt->bytesPerPacket;
        setup.packetsPerTransfer = isoPacketsPerTransfer(static_cast<uint32_t>(videoBytes), alt->bytesPerPacket);
        setup.transferBytes = static_cast<size_t>(setup.packetsPerTransfer) * alt->bytesPerPacket;
    } else {
        if (ctrl.dwMaxPayloadTransferSize == 0)
            return UVC_ERROR_INVALID_MODE;
        setup.altSetting = 0;
        setup.transferBytes = ctrl.dwMaxPayloadTransferSize;
    }
    setup.transferCount = transfersInFlight(setup.transferBytes);
    return UVC_SUCCESS;
}

}  // namespace

int transfersInFlight(size_t transferBytes)
{
    const size_t fit = transferBytes == 0 ? UvcStream::kTransferSlots : kTransferBytesInFlight / transferBytes;
    return static_cast<int>(std::clamp<size_t>(fit, kMinTransfers, UvcStream::kTransferSlots));
}

namespace {

// The claim goes through libuvc's record of the handle's interfaces (our
// uvc_claim_if): a kernel driver it detaches is remembered there. The stream
// negotiation may have claimed the interface already.
uvc_error_t claimStreamingInterface(uvc_device_handle_t* device, uint8_t interfaceNumber)
{
    return uvc_claim_if(device, interfaceNumber);
}

// Back to alternate 0 (no bandwidth), then let the interface go; the kernel
// driver its claim detached (if any) is attached again, unless the camera is
// gone (uvc_release_if).
void releaseStreamingInterface(spdlog::logger& logger, uvc_device_handle_t* device, uint8_t interfaceNumber)
{
    const uvc_error_t result = uvc_release_if(device, interfaceNumber);
    if (result != UVC_SUCCESS)
        logger.debug("[uvcStream] Releasing interface {} failed: {}", interfaceNumber, uvc_strerror(result));
}

uvc_error_t commitStreamControl(libusb_device_handle* usb, const uvc_stream_ctrl_t& ctrl, uint16_t bcdUVC)
{
    uint8_t block[kLargestStreamControl];
    size_t length = encodeStreamControl(ctrl, bcdUVC, block);
    int result = libusb_control_transfer(usb, kClassInterfaceOut, kSetCur, kVsCommitControl << 8, ctrl.bInterfaceNumber,
                                         block, static_cast<uint16_t>(length), kControlTimeoutMs);
    if (result < 0)
        return uvcError(result);
    return static_cast<size_t>(result) == length ? UVC_SUCCESS : UVC_ERROR_IO;
}

timeval wallClockNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

}  // namespace

// One started stream: its transfers, frame buffers and callback thread. A
// transfer stays in its slot until its own completion frees it, so once every
// slot is empty nothing of libusb refers to the run any more.
class UvcStream::Run final : public UvcFrameSink {
public:
    Run(std::shared_ptr<spdlog::logger> logger, uvc_device_handle_t* device, libusb_device_handle* usb,
        libusb_context* usbContext, const UvcStreamSetup& setup, bool headerOnlyPayloadQuirk,
        uvc_frame_callback_t* callback, void* userPtr)
        : logger_(std::move(logger)), device_(device), usb_(usb), usbContext_(usbContext), setup_(setup),
          callback_(callback), userPtr_(userPtr), hold_(UvcFrameBuffer::withCapacity(setup.frameCapacity)),
          assembler_(UvcFrameBuffer::withCapacity(setup.frameCapacity), *this, headerOnlyPayloadQuirk),
          delivery_(UvcFrameBuffer::withCapacity(setup.frameCapacity))
    {
    }

    ~Run() = default;

    // Allocates and submits the transfers and starts the callback thread.
    // Returns the number of transfers in flight through `submitted`.
    uvc_error_t launch(int& submitted);
    uvc_error_t stop();
    bool running() const { return running_.load(std::memory_order_acquire); }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    struct TransferContext {
        Run* run;
        int slot;
    };

    static void LIBUSB_CALL transferCallback(libusb_transfer* transfer);
    void onTransferDone(libusb_transfer* transfer, int slot);
    void processTransfer(libusb_transfer* transfer);
    // Clears the transfer's slot if it still holds it, then frees it.
    void releaseTransferLocked(libusb_transfer* transfer, int slot);
    bool anySlotInUseLocked() const;
    void callbackThreadFunc();

    void swapBuffers(UvcFrameBuffer& frame) override;
    void oversizedFrameDropped(uint32_t frameSequence) override;

    const std::shared_ptr<spdlog::logger> logger_;
    uvc_device_handle_t* const device_;
    libusb_device_handle* const usb_;
    libusb_context* const usbContext_;
    const UvcStreamSetup setup_;
    uvc_frame_callback_t* const callback_;
    void* const userPtr_;

    std::atomic<bool> running_{false};
    // Raised when the last transfer of a running stream was not resubmitted
    // while the camera is still there: it refuses them.
    std::atomic<bool> ended_{false};
    // A transfer came back because the camera is gone; its removal, not the
    // stream, ends what it had. Guarded by mutex_.
    bool deviceGone_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::array<libusb_transfer*, kTransferSlots> slots_{};  // guarded by mutex_
    std::array<TransferContext, kTransferSlots> contexts_{};
    UvcFrameBuffer hold_;  // guarded by mutex_
    bool holdFresh_ = false;  // guarded by mutex_
    // Still frames that left the hold buffer undelivered, oldest first, and
    // buffers to take their place; both guarded by mutex_.
    std::deque<UvcFrameBuffer> pendingStills_;
    std::vector<UvcFrameBuffer> spareBuffers_;
    bool resubmitFailureLogged_ = false;  // guarded by mutex_

    // Touched only by transfer completions, which libusb runs one at a time.
    UvcPayloadAssembler assembler_;
    uint32_t oversizedFrames_ = 0;

    // Callback thread only.
    UvcFrameBuffer delivery_;
    UvcStreamFrame frame_{};
    std::thread callbackThread_;
};

uvc_error_t UvcStream::Run::launch(int& submitted)
{
    submitted = 0;
    const bool iso = setup_.isochronous;
    try {
        for (int slot = 0; slot < setup_.transferCount; ++slot) {
            contexts_[slot] = TransferContext{this, slot};
            libusb_transfer* transfer = libusb_alloc_transfer(iso ? setup_.packetsPerTransfer : 0);
            auto* buffer = static_cast<unsigned char*>(std::malloc(setup_.transferBytes));
            if (!transfer || !buffer) {
                std::free(buffer);
                libusb_free_transfer(transfer);
                throw std::bad_alloc();
            }
            if (iso) {
                libusb_fill_iso_transfer(transfer, usb_, setup_.endpointAddress, buffer,
                                         static_cast<int>(setup_.transferBytes), setup_.packetsPerTransfer,
                                         &Run::transferCallback, &contexts_[slot], kTransferTimeoutMs);
                libusb_set_iso_packet_lengths(transfer, static_cast<unsigned>(setup_.bytesPerPacket));
            } else {
                libusb_fill_bulk_transfer(transfer, usb_, setup_.endpointAddress, buffer,
                                          static_cast<int>(setup_.transferBytes), &Run::transferCallback,
                                          &contexts_[slot], kTransferTimeoutMs);
            }
            transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;
            std::lock_guard lock(mutex_);
            slots_[slot] = transfer;
        }
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(mutex_);
        for (int slot = 0; slot < kTransferSlots; ++slot) {
            if (slots_[slot])
                releaseTransferLocked(slots_[slot], slot);
        }
        return UVC_ERROR_NO_MEM;
    }

    running_.store(true, std::memory_order_release);
    try {
        callbackThread_ = std::thread(&Run::callbackThreadFunc, this);
        pthread_setname_np(callbackThread_.native_handle(), "uvc-frames");
    } catch (const std::system_error& e) {
        logger_->error("[uvcStream] Could not start the frame callback thread: {}", e.what());
        running_.store(false, std::memory_order_release);
        std::lock_guard lock(mutex_);
        for (int slot = 0; slot < kTransferSlots; ++slot)
            releaseTransferLocked(slots_[slot], slot);
        return UVC_ERROR_NO_MEM;
    }

    std::unique_lock lock(mutex_);
    int firstError = LIBUSB_SUCCESS;
    for (int slot = 0; slot < setup_.transferCount; ++slot) {
        int result = libusb_submit_transfer(slots_[slot]);
        if (result != LIBUSB_SUCCESS) {
            firstError = result;
            break;
        }
        ++submitted;
    }
    for (int slot = submitted; slot < setup_.transferCount; ++slot)
        releaseTransferLocked(slots_[slot], slot);

    if (submitted == 0) {
        running_.store(false, std::memory_order_release);
        cv_.notify_all();
        lock.unlock();
        callbackThread_.join();
        return uvcError(firstError);
    }
    if (submitted < setup_.transferCount)
        logger_->warn("[uvcStream] Only {} of {} transfers could be submitted: {}", submitted, setup_.transferCount,
                      libusb_error_name(firstError));
    return UVC_SUCCESS;
}

uvc_error_t UvcStream::Run::stop()
{
    if (!running_.exchange(false, std::memory_order_acq_rel))
        return UVC_ERROR_INVALID_PARAM;

    std::unique_lock lock(mutex_);
    for (libusb_transfer* transfer : slots_) {
        // A cancellation fails (LIBUSB_ERROR_NOT_FOUND) for a transfer that
        // has already completed but whose completion has not been handled
        // yet; at high frame rates that is most of them. Such a transfer stays
        // in its slot: its completion is on the way and frees it like the
        // cancelled ones. Dropping it here would leave it unfreed and let its
        // completion run after the stream is gone.
        if (transfer)
            libusb_cancel_transfer(transfer);
    }
    while (anySlotInUseLocked()) {
        auto deadline = std::chrono::system_clock::now() + kStopSlice;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Nobody may be handling events (or the one who does is waiting
            // for us): handle them here, without the lock, so the cancelled
            // transfers can complete and clear their slots.
            lock.unlock();
            if (usbContext_) {
                timeval slice{0, static_cast<suseconds_t>(
                                     std::chrono::duration_cast<std::chrono::microseconds>(kStopSlice).count())};
                libusb_handle_events_timeout_completed(usbContext_, &slice, nullptr);
            }
            lock.lock();
        }
    }
    cv_.notify_all();
    lock.unlock();
    if (callbackThread_.joinable())
        callbackThread_.join();

    releaseStreamingInterface(*logger_, device_, setup_.interfaceNumber);
    return UVC_SUCCESS;
}

bool UvcStream::Run::anySlotInUseLocked() const
{
    return std::any_of(slots_.begin(), slots_.end(), [](const libusb_transfer* t) { return t != nullptr; });
}

void LIBUSB_CALL UvcStream::Run::transferCallback(libusb_transfer* transfer)
{
    auto* context = static_cast<TransferContext*>(transfer->user_data);
    context->run->onTransferDone(transfer, context->slot);
}

void UvcStream::Run::onTransferDone(libusb_transfer* transfer, int slot)
{
    bool resubmit = false;
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        if (running())
            processTransfer(transfer);
        resubmit = true;
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_STALL:
    case LIBUSB_TRANSFER_OVERFLOW:
        resubmit = true;
        break;
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_NO_DEVICE:
    default:
        break;
    }

    // Resubmitting under the lock keeps a resubmission from slipping past the
    // cancellations of a concurrent stop().
    std::lock_guard lock(mutex_);
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE)
        deviceGone_ = true;
    if (resubmit && running()) {
        int result = libusb_submit_transfer(transfer);
        if (result == LIBUSB_SUCCESS)
            return;
        if (result == LIBUSB_ERROR_NO_DEVICE)
            deviceGone_ = true;
        if (!resubmitFailureLogged_) {
            resubmitFailureLogged_ = true;
            logger_->warn("[uvcStream] Resubmitting a transfer failed: {}", libusb_error_name(result));
        }
    }
    releaseTransferLocked(transfer, slot);
    // An unplugged camera's stream ends with its session, when the removal
    // is confirmed (a camera that comes back at once keeps its session).
    if (running() && !deviceGone_ && !anySlotInUseLocked() && !ended_.exchange(true, std::memory_order_acq_rel)) {
        logger_->error("[uvcStream] No transfer is left in flight: the camera refuses them, the stream has ended");
    }
    cv_.notify_all();
}

void UvcStream::Run::processTransfer(libusb_transfer* transfer)
{
    if (transfer->num_iso_packets == 0) {
        assembler_.processPayload(transfer->buffer, static_cast<size_t>(transfer->actual_length));
        return;
    }
    for (int i = 0; i < transfer->num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
        if (packet.status != LIBUSB_TRANSFER_COMPLETED)
            continue;
        assembler_.processPayload(libusb_get_iso_packet_buffer_simple(transfer, static_cast<unsigned>(i)),
                                  packet.actual_length);
    }
}

void UvcStream::Run::releaseTransferLocked(libusb_transfer* transfer, int slot)
{
    if (!transfer)
        return;
    if (slots_[slot] == transfer)
        slots_[slot] = nullptr;
    libusb_free_transfer(transfer);  // frees the buffer too
}

void UvcStream::Run::swapBuffers(UvcFrameBuffer& frame)
{
    frame.captureTime = wallClockNow();
    std::unique_lock lock(mutex_);
    if (holdFresh_ && hold_.still && pendingStills_.size() < kMaxPendingStills) {
        // The callback thread has not taken the still frame in the hold
        // buffer yet: a video frame may replace a video frame, but a still
        // (a picture the user asked for) is kept for delivery instead.
        UvcFrameBuffer replacement;
        if (!spareBuffers_.empty()) {
            replacement = std::move(spareBuffers_.back());
            spareBuffers_.pop_back();
        } else {
            try {
                replacement = UvcFrameBuffer::withCapacity(setup_.frameCapacity);
            } catch (const std::bad_alloc&) {
                // Without memory the still is replaced, as any frame would be.
            }
        }
        if (replacement.data) {
            pendingStills_.push_back(std::move(hold_));
            hold_ = std::move(replacement);
        }
    }
    std::swap(frame, hold_);
    holdFresh_ = true;
    // Woken once the lock is let go, the callback thread finds it free.
    lock.unlock();
    cv_.notify_all();
}

void UvcStream::Run::oversizedFrameDropped(uint32_t frameSequence)
{
    if (oversizedFrames_++ % kLogEvery == 0)
        logger_->warn("[uvcStream] Dropped frame #{}: larger than the {} bytes a frame may hold ({} so far)",
                      frameSequence, setup_.frameCapacity, oversizedFrames_);
}

void UvcStream::Run::callbackThreadFunc()
{
    frame_.frame.width = setup_.width;
    frame_.frame.height = setup_.height;
    frame_.frame.frame_format = setup_.format;
    frame_.frame.step = setup_.step;
    frame_.frame.source = device_;
    frame_.frame.library_owns_data = 0;  // the buffer is ours, never libuvc's to reallocate
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !running() || holdFresh_ || !pendingStills_.empty(); });
            if (!running())
                break;
            if (!pendingStills_.empty()) {
                // Kept still frames are older than the hold buffer's frame.
                spareBuffers_.push_back(std::move(delivery_));
                delivery_ = std::move(pendingStills_.front());
                pendingStills_.pop_front();
            } else {
                // Take the newest frame by exchanging buffers; the old
                // delivery buffer becomes the next hold buffer.
                std::swap(hold_, delivery_);
                holdFresh_ = false;
            }
        }
        frame_.frame.data = delivery_.data.get();
        frame_.frame.data_bytes = delivery_.bytes;
        frame_.frame.sequence = delivery_.sequence;
        frame_.frame.capture_time = delivery_.captureTime;
        frame_.still = delivery_.still;
        // The callback may keep the frame by exchanging delivery_ for an
        // empty buffer of at least its capacity, which becomes a hold buffer.
        frame_.buffer = &delivery_;
        callback_(&frame_.frame, userPtr_);
        delivery_.bytes = 0;
    }
}

UvcStream::UvcStream(uvc_device_handle_t* device, libusb_context* usbContext)
    : device_(device), usbContext_(usbContext), logger_(spdlog::default_logger())
{
}

UvcStream::~UvcStream()
{
    if (isRunning())
        stop();
}

bool UvcStream::isRunning() const
{
    return run_ && run_->running();
}

bool UvcStream::hasEnded() const
{
    return run_ && run_->running() && run_->ended();
}

uvc_error_t UvcStream::start(const uvc_stream_ctrl_t& ctrl, uvc_frame_callback_t* callback, void* userPtr)
{
    if (isRunning())
        return UVC_ERROR_BUSY;
    if (!device_ || !callback)
        return UVC_ERROR_INVALID_PARAM;
    libusb_device_handle* usb = uvc_get_libusb_handle(device_);
    if (!usb)
        return UVC_ERROR_INVALID_PARAM;

    UvcStreamSetup setup;
    uvc_error_t result = describeStream(device_, usb, ctrl, setup);
    if (result != UVC_SUCCESS)
        return result;

    std::unique_ptr<Run> run;
    try {
        const bool quirk = hasHeaderOnlyPayloadQuirk(libusb_get_device(usb));
        run = std::make_unique<Run>(logger_, device_, usb, usbContext_, setup, quirk, callback, userPtr);
    } catch (const std::bad_alloc&) {
        return UVC_ERROR_NO_MEM;
    }

    result = claimStreamingInterface(device_, setup.interfaceNumber);
    if (result != UVC_SUCCESS)
        return result;
    result = commitStreamControl(usb, ctrl, setup.bcdUVC);
    if (result == UVC_SUCCESS && setup.isochronous)
        result = uvcError(libusb_set_interface_alt_setting(usb, setup.interfaceNumber, setup.altSetting));
    if (result == UVC_SUCCESS)
        result = run->launch(setup.transfersSubmitted);
    if (result != UVC_SUCCESS) {
        releaseStreamingInterface(*logger_, device_, setup.interfaceNumber);
        return result;
    }

    logger_->debug("[uvcStream] Streaming {} {}x{} over {} endpoint {:#04x} (interface {} alt {}), "
                   "{} transfers of {} bytes",
                   static_cast<int>(setup.format), setup.width, setup.height,
                   setup.isochronous ? "isochronous" : "bulk", setup.endpointAddress, setup.interfaceNumber,
                   setup.altSetting, setup.transfersSubmitted, setup.transferBytes);
    run_ = std::move(run);
    setup_ = setup;
    return UVC_SUCCESS;
}

uvc_error_t UvcStream::stop()
{
    if (!run_)
        return UVC_ERROR_INVALID_PARAM;
    return run_->stop();
}

}  // namespace device_helper
