// The streaming engine end to end against the emulated camera, through the
// real libusb and libuvc: negotiation by libuvc, commit, claim, transfers,
// frame assembly, the still flag, stop with and without an event thread,
// restart, refused starts, faults on the wire and unplug.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/process/device/uvc/usb_event_context.h"
#include "app/process/device/uvc/uvc_stream.h"
#include "app/process/device/uvc/uvc_stream_assembler.h"
#include "app/process/device/uvc/uvc_stream_descriptors.h"
#include "fixture/virtual_camera.h"
#include "fixture/virtual_camera_test.h"
#include "thread_names.h"

namespace device_helper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kVsCommitControl = 0x02;

// A camera opened through libuvc in a libusb context of our own with its event
// thread, released in the daemon's order: handle, device, libuvc context,
// event thread, libusb context.
class OpenedCamera {
public:
    static std::unique_ptr<OpenedCamera> open(uint16_t vendorId, uint16_t productId) {
        auto camera = std::unique_ptr<OpenedCamera>(new OpenedCamera);
        camera->events_ = UsbEventContext::create();
        if (!camera->events_)
            return nullptr;
        if (uvc_init(&camera->context_, camera->events_->context()) != UVC_SUCCESS)
            return nullptr;
        // libusb learns of a new device from its own udev monitor, a little
        // after the camera appeared.
        const auto end = Clock::now() + 10s;
        while (uvc_find_device(camera->context_, &camera->device_, vendorId, productId, nullptr) != UVC_SUCCESS) {
            camera->device_ = nullptr;
            if (Clock::now() > end)
                return nullptr;
            std::this_thread::sleep_for(20ms);
        }
        if (uvc_open(camera->device_, &camera->handle_) != UVC_SUCCESS)
            return nullptr;
        return camera;
    }

    ~OpenedCamera() {
        if (handle_)
            uvc_close(handle_);
        if (device_)
            uvc_unref_device(device_);
        if (context_)
            uvc_exit(context_);
        events_.reset();
    }

    uvc_device_handle_t* handle() const { return handle_; }
    UsbEventContext& events() { return *events_; }

    uvc_stream_ctrl_t negotiate(uvc_frame_format format, int width, int height) {
        uvc_stream_ctrl_t ctrl{};
        uvc_error_t result = uvc_get_stream_ctrl_format_size(handle_, &ctrl, format, width, height, 0);
        EXPECT_EQ(result, UVC_SUCCESS) << uvc_strerror(result);
        return ctrl;
    }

private:
    OpenedCamera() = default;
    std::unique_ptr<UsbEventContext> events_;
    uvc_context_t* context_ = nullptr;
    uvc_device_t* device_ = nullptr;
    uvc_device_handle_t* handle_ = nullptr;
};

struct ReceivedFrame {
    uint64_t hash = 0;
    size_t size = 0;
    uint8_t still = 0;
    uint32_t sequence = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uvc_frame_format format = UVC_FRAME_FORMAT_UNKNOWN;
    size_t step = 0;
    uvc_device_handle_t* source = nullptr;
    uint8_t libraryOwnsData = 1;
    std::thread::id thread;
    bool endsWithEndOfImage = false;  // the JPEG end marker FF D9 closes the data: a whole MJPEG frame
};

// The frame callback of the tests: records every frame it is given.
class FrameRecorder {
public:
    static void callback(uvc_frame_t* frame, void* self) { static_cast<FrameRecorder*>(self)->record(frame); }

    // Every later frame keeps the callback thread this long, as a slow
    // consumer would.
    void delayEachFrame(std::chrono::milliseconds delay) { delay_ = delay; }

    void record(uvc_frame_t* frame) {
        if (const std::chrono::milliseconds delay = delay_.load(); delay.count() > 0)
            std::this_thread::sleep_for(delay);
        ReceivedFrame r;
        r.hash = ovtest::frameHash(static_cast<const uint8_t*>(frame->data), frame->data_bytes);
        r.size = frame->data_bytes;
        r.still = stillFlagOf(frame);
        r.sequence = frame->sequence;
        r.width = frame->width;
        r.height = frame->height;
        r.format = frame->frame_format;
        r.step = frame->step;
        r.source = frame->source;
        r.libraryOwnsData = frame->library_owns_data;
        r.thread = std::this_thread::get_id();
        const auto* bytes = static_cast<const uint8_t*>(frame->data);
        r.endsWithEndOfImage =
            frame->data_bytes >= 2 && bytes[frame->data_bytes - 2] == 0xFF && bytes[frame->data_bytes - 1] == 0xD9;
        std::lock_guard lock(mutex_);
        frames_.push_back(r);
        cv_.notify_all();
    }

    bool waitFor(size_t count, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }

    template <typename Predicate>
    bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return predicate(frames_); });
    }

    std::vector<ReceivedFrame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }

private:
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ReceivedFrame> frames_;
};

size_t stillCount(const std::vector<ReceivedFrame>& frames) {
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.still; }));
}

// Matches each received frame, in order, with the frame the camera sent with
// the same bytes, checks its still flag against the camera's, and returns the
// log index of each. The callback thread hands on only the newest frame (and
// the still frames it kept), so a stalled callback thread may skip frames; frame.sequence counts every frame
// the engine assembled, so a skip shows as a sequence gap of the same size,
// while a frame lost in assembly would not. Frames whose payloads all carried
// the error bit are never assembled and count for nothing.
std::vector<size_t> matchWithCameraLog(const std::vector<ReceivedFrame>& received,
                                       const std::vector<ovtest::FrameRecord>& sent) {
    std::vector<size_t> indexes;
    size_t next = 0;
    uint32_t assembled = 0;  // camera frames assembled up to `next`
    for (size_t i = 0; i < received.size(); ++i) {
        size_t j = next;
        while (j < sent.size() && !(sent[j].hash == received[i].hash && sent[j].size == received[i].size))
            ++j;
        if (j == sent.size()) {
            ADD_FAILURE() << "received frame " << i << " (" << received[i].size
                          << " bytes) is not byte-identical to any later frame the camera sent";
            return indexes;
        }
        EXPECT_EQ(received[i].still, sent[j].still ? 1 : 0) << "frame " << i << " (camera frame " << j << ")";
        for (size_t k = next; k <= j; ++k)
            assembled += sent[k].error ? 0 : 1;
        EXPECT_EQ(received[i].sequence, assembled)
            << "frame " << i << " (camera frame " << j << "): camera frames were lost in assembly";
        indexes.push_back(j);
        next = j + 1;
    }
    return indexes;
}

class UvcStreamTest : public ovtest::VirtualCameraTest {
protected:
    std::unique_ptr<OpenedCamera> openCamera(const ovtest::CameraSpec& spec, ovtest::CameraHandle& handle) {
        handle = addCamera(spec);
        auto camera = OpenedCamera::open(spec.vendorId, spec.productId);
        EXPECT_TRUE(camera) << "cannot open the emulated camera";
        return camera;
    }

    static ovtest::CameraSpec camera(ovtest::Pacing pacing = ovtest::Pacing::FrameInterval) {
        ovtest::CameraSpec spec;
        spec.pacing = pacing;
        return spec;
    }
};

TEST_F(UvcStreamTest, StreamsBulkAtTheCameraPaceByteForByteWithStillFlags) {
    struct Row {
        uint16_t bcdUvc;
        size_t commitLength;
    };
    for (const Row& row : {Row{0x0100, 26}, Row{0x0110, 34}, Row{0x0150, 48}}) {
        SCOPED_TRACE(testing::Message() << "bcdUVC " << std::hex << row.bcdUvc);
        ovtest::CameraSpec spec = camera();
        spec.bcdUvc = row.bcdUvc;
        ovtest::CameraHandle cam;
        auto opened = openCamera(spec, cam);
        ASSERT_TRUE(opened);
        uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
        vcam().clearSetCurLog(cam.name);
        vcam().clearFrameLog(cam.name);

        FrameRecorder recorder;
        UvcStream stream(opened->handle(), opened->events().context());
        ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
        EXPECT_TRUE(stream.isRunning());
        EXPECT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_ERROR_BUSY);

        const UvcStreamSetup& setup = stream.setup();
        EXPECT_FALSE(setup.isochronous);
        EXPECT_EQ(setup.altSetting, 0);
        EXPECT_EQ(setup.interfaceNumber, ctrl.bInterfaceNumber);
        EXPECT_EQ(setup.transfersSubmitted, transfersInFlight(setup.transferBytes));
        EXPECT_EQ(setup.transferBytes, ctrl.dwMaxPayloadTransferSize);
        // The default camera lists a 2592x1944 still for its MJPEG format; a
        // frame may in any case take the UVC library's 16 MiB.
        EXPECT_EQ(setup.frameCapacity, std::max<size_t>({ctrl.dwMaxVideoFrameSize, 2592 * 1944 * 2, 16 * 1024 * 1024}));
        EXPECT_EQ(setup.bcdUVC, row.bcdUvc);
        EXPECT_EQ(setup.commitLength, row.commitLength);

        // The camera got exactly our commit block.
        uint8_t block[kLargestStreamControl];
        size_t length = encodeStreamControl(ctrl, row.bcdUvc, block);
        std::vector<ovtest::SetCurRecord> commits;
        for (const auto& record : vcam().setCurLog(cam.name)) {
            if (record.unit == 0 && record.selector == kVsCommitControl)
                commits.push_back(record);
        }
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_EQ(commits[0].interfaceNumber, ctrl.bInterfaceNumber);
        EXPECT_EQ(commits[0].data, std::vector<uint8_t>(block, block + length));

        ASSERT_TRUE(recorder.waitFor(5));
        vcam().requestStill(cam.name, 2);
        ASSERT_TRUE(recorder.waitUntil([](const auto& f) { return f.size() >= 15 && stillCount(f) >= 1; }));
        ASSERT_EQ(stream.stop(), UVC_SUCCESS);
        EXPECT_FALSE(stream.isRunning());
        EXPECT_EQ(stream.stop(), UVC_ERROR_INVALID_PARAM);

        const std::vector<ReceivedFrame> frames = recorder.frames();
        const std::vector<ovtest::FrameRecord> sent = vcam().frameLog(cam.name);
        std::vector<size_t> matched = matchWithCameraLog(frames, sent);
        EXPECT_EQ(matched.size(), frames.size());
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& f) { return f.still; }), 2);
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].format, UVC_FRAME_FORMAT_MJPEG);
            EXPECT_EQ(frames[i].width, 640u);
            EXPECT_EQ(frames[i].height, 480u);
            EXPECT_EQ(frames[i].step, 0u);
            EXPECT_EQ(frames[i].source, opened->handle());
            EXPECT_EQ(frames[i].libraryOwnsData, 0);
            EXPECT_EQ(frames[i].thread, frames[0].thread) << "frames come from more than one thread";
            if (i > 0) {
                EXPECT_GT(frames[i].sequence, frames[i - 1].sequence);
            }
        }
        EXPECT_NE(frames[0].thread, std::this_thread::get_id());
        EXPECT_EQ(threadsNamed("uvc-frames"), 0);
        EXPECT_FALSE(vcam().stats(cam.name).streaming);

        opened.reset();
        vcam().remove(cam.name);
    }
}

// As fast as the camera can send: the callback thread may skip frames when
// it falls behind, but whatever it delivers is a camera frame, whole, in order,
// with its own still flag.
TEST_F(UvcStreamTest, StreamsAsFastAsTheCameraSends) {
    ovtest::CameraHandle cam;
    auto opened = openCamera(camera(ovtest::Pacing::AsFastAsPossible), cam);
    ASSERT_TRUE(opened);
    uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
    vcam().clearFrameLog(cam.name);

    FrameRecorder recorder;
    UvcStream stream(opened->handle(), opened->events().context());
    ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
    ASSERT_TRUE(recorder.waitFor(10));
    vcam().requestStill(cam.name, 5);
    ASSERT_TRUE(recorder.waitUntil([](const auto& f) { return f.size() >= 150 && stillCount(f) >= 1; }));
    ASSERT_EQ(stream.stop(), UVC_SUCCESS);

    const std::vector<ReceivedFrame> frames = recorder.frames();
    const std::vector<ovtest::FrameRecord> sent = vcam().frameLog(cam.name);
    std::vector<size_t> matched = matchWithCameraLog(frames, sent);
    EXPECT_EQ(matched.size(), frames.size());
}

// A callback thread that falls far behind a camera sending as fast as it can
// skips video frames but never a still: every still the camera sent arrives,
// in order, whole, still pairs included.
TEST_F(UvcStreamTest, ASlowCallbackSkipsVideoFramesButNoStill) {
    ovtest::CameraHandle cam;
    auto opened = openCamera(camera(ovtest::Pacing::AsFastAsPossible), cam);
    ASSERT_TRUE(opened);
    uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
    vcam().clearFrameLog(cam.name);

    FrameRecorder recorder;
    UvcStream stream(opened->handle(), opened->events().context());
    ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
    ASSERT_TRUE(recorder.waitFor(3));
    recorder.delayEachFrame(40ms);
    vcam().requestStillPair(cam.name);
    ASSERT_TRUE(recorder.waitUntil([](const auto& f) { return stillCount(f) >= 2; }));
    vcam().requestStill(cam.name, 1);
    ASSERT_TRUE(recorder.waitUntil([](const auto& f) { return stillCount(f) >= 3; }));
    // A few frames more: the camera's log then holds the frames after the last still.
    const size_t afterStills = recorder.frames().size();
    ASSERT_TRUE(recorder.waitFor(afterStills + 2));
    ASSERT_EQ(stream.stop(), UVC_SUCCESS);

    const std::vector<ReceivedFrame> frames = recorder.frames();
    const std::vector<ovtest::FrameRecord> sent = vcam().frameLog(cam.name);
    const std::vector<size_t> matched = matchWithCameraLog(frames, sent);
    ASSERT_EQ(matched.size(), frames.size());
    std::vector<size_t> stillsSent;
    for (size_t j = 0; j < sent.size(); ++j) {
        if (sent[j].still)
            stillsSent.push_back(j);
    }
    std::vector<size_t> stillsReceived;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].still)
            stillsReceived.push_back(matched[i]);
    }
    EXPECT_EQ(stillsSent.size(), 3u);
    EXPECT_EQ(stillsReceived, stillsSent);
    // The callback was slow enough for frames to be skipped at all.
    EXPECT_LT(frames.size(), sent.size());
}

// A callback that keeps each frame by exchanging its buffer for an empty one
// (as the session's frame queue does): the frames it kept stay byte for byte
// what the camera sent while the stream assembles later frames, stills
// included, into the buffers it was given.
class FrameKeeper {
public:
    static void callback(uvc_frame_t* frame, void* self) { static_cast<FrameKeeper*>(self)->keep(frame); }

    void keep(uvc_frame_t* frame)
    {
        UvcFrameBuffer* buffer = exchangeableBufferOf(frame);
        std::lock_guard lock(mutex_);
        if (buffer == nullptr || buffer->data.get() != frame->data || buffer->bytes != frame->data_bytes) {
            ++inconsistent_;
        } else if (kept_.size() < kMostKept) {
            ReceivedFrame seen;
            seen.hash = ovtest::frameHash(buffer->data.get(), buffer->bytes);
            seen.size = buffer->bytes;
            seen.still = stillFlagOf(frame);
            seen.sequence = frame->sequence;
            UvcFrameBuffer empty = UvcFrameBuffer::withCapacity(buffer->capacity);
            std::swap(*buffer, empty);
            kept_.push_back(std::move(empty));
            seen_.push_back(seen);
        }
        cv_.notify_all();
    }

    // Until `count` frames and `stills` of them still frames are kept, or a
    // frame came that could not be kept.
    bool waitUntilKept(size_t count, size_t stills)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(
            lock, 15s, [&] { return inconsistent_ != 0 || (kept_.size() >= count && stillCount(seen_) >= stills); });
    }
    static constexpr size_t kMostKept = 64;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<UvcFrameBuffer> kept_;
    std::vector<ReceivedFrame> seen_;  // as each frame was when it came
    int inconsistent_ = 0;
};

TEST_F(UvcStreamTest, FramesKeptByExchangingTheirBuffersStayWholeWhileTheStreamGoesOn)
{
    ovtest::CameraHandle cam;
    auto opened = openCamera(camera(ovtest::Pacing::AsFastAsPossible), cam);
    ASSERT_TRUE(opened);
    uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
    vcam().clearFrameLog(cam.name);

    FrameKeeper keeper;
    UvcStream stream(opened->handle(), opened->events().context());
    ASSERT_EQ(stream.start(ctrl, &FrameKeeper::callback, &keeper), UVC_SUCCESS);
    vcam().requestStillPair(cam.name);
    ASSERT_TRUE(keeper.waitUntilKept(24, 2));
    ASSERT_EQ(stream.stop(), UVC_SUCCESS);

    EXPECT_EQ(keeper.inconsistent_, 0) << "a frame's buffer did not hold the frame it came with";
    std::vector<ReceivedFrame> now = keeper.seen_;
    for (size_t i = 0; i < now.size(); ++i) {
        SCOPED_TRACE(i);
        now[i].hash = ovtest::frameHash(keeper.kept_[i].data.get(), keeper.kept_[i].bytes);
        EXPECT_EQ(now[i].hash, keeper.seen_[i].hash) << "a kept frame changed after its callback";
        EXPECT_GE(keeper.kept_[i].capacity, stream.setup().frameCapacity);
    }
    const std::vector<size_t> matched = matchWithCameraLog(now, vcam().frameLog(cam.name));
    EXPECT_EQ(matched.size(), now.size());
}

// With the event thread gone nobody handles USB events but stop() itself.
// At full speed the camera completes every transfer while nobody reaps them,
// so every cancellation fails (the transfers are no longer in flight): stop
// must still wait for each completion and free it. Afterwards nothing of the
// stream may be pending in libusb: the stream is destroyed and the remaining
// events are handled, which would run any forgotten completion on a freed
// stream (and the leak checker would see its transfer).
TEST_F(UvcStreamTest, StopCompletesWithoutAnEventThread) {
    for (auto pacing : {ovtest::Pacing::AsFastAsPossible, ovtest::Pacing::FrameInterval}) {
        const bool fast = pacing == ovtest::Pacing::AsFastAsPossible;
        SCOPED_TRACE(fast ? "as fast as possible" : "at the frame interval");
        ovtest::CameraHandle cam;
        auto opened = openCamera(camera(pacing), cam);
        ASSERT_TRUE(opened);
        uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
        FrameRecorder recorder;
        {
            UvcStream stream(opened->handle(), opened->events().context());
            ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
            ASSERT_TRUE(recorder.waitFor(5));

            opened->events().stopEventThread();
            if (fast) {
                ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().stats(cam.name).urbsInFlight == 0; }));
            }
            const auto begin = Clock::now();
            EXPECT_EQ(stream.stop(), UVC_SUCCESS);
            EXPECT_LT(Clock::now() - begin, 10s);
            EXPECT_EQ(vcam().stats(cam.name).urbsInFlight, 0u);
            EXPECT_FALSE(vcam().stats(cam.name).streaming);
        }
        const size_t delivered = recorder.frames().size();
        timeval slice{0, 200000};
        libusb_handle_events_timeout_completed(opened->events().context(), &slice, nullptr);
        EXPECT_EQ(recorder.frames().size(), delivered);

        opened.reset();
        vcam().remove(cam.name);
    }
}

// Transfers the camera never completes are cancelled and stop returns, with
// or without an event thread.
TEST_F(UvcStreamTest, StopCancelsTransfersThatNeverComplete) {
    for (bool eventThread : {true, false}) {
        SCOPED_TRACE(eventThread ? "with event thread" : "without event thread");
        ovtest::CameraHandle cam;
        auto opened = openCamera(camera(), cam);
        ASSERT_TRUE(opened);
        uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
        vcam().setFault(cam.name, ovtest::Fault::neverCompleteUrbs());
        FrameRecorder recorder;
        UvcStream stream(opened->handle(), opened->events().context());
        ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
        ASSERT_TRUE(ovtest::waitUntil([&] {
            return vcam().stats(cam.name).urbsInFlight == static_cast<unsigned>(stream.setup().transfersSubmitted);
        }));
        if (!eventThread)
            opened->events().stopEventThread();

        const auto begin = Clock::now();
        EXPECT_EQ(stream.stop(), UVC_SUCCESS);
        EXPECT_LT(Clock::now() - begin, 10s);
        EXPECT_EQ(vcam().stats(cam.name).urbsInFlight, 0u);
        EXPECT_TRUE(recorder.frames().empty());

        opened.reset();
        vcam().remove(cam.name);
    }
}

TEST_F(UvcStreamTest, RestartsAfterStop) {
    ovtest::CameraHandle cam;
    auto opened = openCamera(camera(), cam);
    ASSERT_TRUE(opened);
    UvcStream stream(opened->handle(), opened->events().context());
    EXPECT_EQ(stream.stop(), UVC_ERROR_INVALID_PARAM);  // never started

    struct Run {
        int width;
        int height;
    };
    for (const Run& run : {Run{640, 480}, Run{1280, 720}, Run{640, 480}}) {
        SCOPED_TRACE(testing::Message() << run.width << "x" << run.height);
        uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, run.width, run.height);
        vcam().clearFrameLog(cam.name);
        FrameRecorder recorder;
        ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
        ASSERT_TRUE(recorder.waitFor(5));
        ASSERT_EQ(stream.stop(), UVC_SUCCESS);
        const std::vector<ReceivedFrame> frames = recorder.frames();
        EXPECT_EQ(matchWithCameraLog(frames, vcam().frameLog(cam.name)).size(), frames.size());
        EXPECT_EQ(frames.front().width, static_cast<uint32_t>(run.width));
        EXPECT_EQ(frames.front().height, static_cast<uint32_t>(run.height));
    }
    EXPECT_EQ(vcam().stats(cam.name).streamStarts, 3u);
}

// A camera that refuses the commit: the start fails with libuvc's code and
// leaves nothing behind, so a later start on the same handle works.
TEST_F(UvcStreamTest, RefusedStartFailsCleanly) {
    struct Row {
        const char* name;
        ovtest::Fault fault;
    };
    for (const Row& row : {Row{"refused commit", ovtest::Fault::refuseCommit()},
                           Row{"failed stream start", ovtest::Fault::failStreamStarts(1)}}) {
        SCOPED_TRACE(row.name);
        ovtest::CameraHandle cam;
        auto opened = openCamera(camera(), cam);
        ASSERT_TRUE(opened);
        uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
        vcam().setFault(cam.name, row.fault);

        FrameRecorder recorder;
        UvcStream stream(opened->handle(), opened->events().context());
        EXPECT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_ERROR_PIPE);
        EXPECT_FALSE(stream.isRunning());
        EXPECT_EQ(stream.stop(), UVC_ERROR_INVALID_PARAM);
        EXPECT_EQ(threadsNamed("uvc-frames"), 0);
        EXPECT_EQ(vcam().stats(cam.name).urbsInFlight, 0u);

        vcam().clearFaults(cam.name);
        ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
        ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
        EXPECT_TRUE(recorder.waitFor(3));
        EXPECT_EQ(stream.stop(), UVC_SUCCESS);

        opened.reset();
        vcam().remove(cam.name);
    }
}

// Faults on the wire: frames whose payloads carry the error bit are never
// assembled; frames without end of frame are completed by the next frame's
// flipped frame id, whole, each with its own still flag. The camera sends two
// stills without end of frame and then a plain frame without one: the second
// still is completed by a payload without the still bit and must keep its own.
// (Should the callback thread skip that frame under load, the run is repeated.)
TEST_F(UvcStreamTest, PayloadFaultsOnTheWire) {
    ovtest::CameraHandle cam;
    auto opened = openCamera(camera(), cam);
    ASSERT_TRUE(opened);
    UvcStream stream(opened->handle(), opened->events().context());
    bool keyFrameSeen = false;
    for (int attempt = 0; attempt < 3 && !keyFrameSeen; ++attempt) {
        SCOPED_TRACE(attempt);
        uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
        vcam().clearFrameLog(cam.name);
        FrameRecorder recorder;
        ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
        ASSERT_TRUE(recorder.waitFor(3));

        auto logged = [&](auto flag) {
            auto log = vcam().frameLog(cam.name);
            return static_cast<size_t>(std::count_if(log.begin(), log.end(), flag));
        };
        vcam().setFault(cam.name, ovtest::Fault::payloadError(2));
        ASSERT_TRUE(ovtest::waitUntil([&] { return logged([](const auto& f) { return f.error; }) == 2; }));
        vcam().setFault(cam.name, ovtest::Fault::dropEndOfFrame(3));
        vcam().requestStill(cam.name, 2);
        ASSERT_TRUE(
            ovtest::waitUntil([&] { return logged([](const auto& f) { return f.missingEndOfFrame; }) == 3; }));
        const size_t before = recorder.frames().size();
        ASSERT_TRUE(recorder.waitFor(before + 3));
        ASSERT_EQ(stream.stop(), UVC_SUCCESS);

        const std::vector<ReceivedFrame> frames = recorder.frames();
        const std::vector<ovtest::FrameRecord> sent = vcam().frameLog(cam.name);
        std::vector<size_t> matched = matchWithCameraLog(frames, sent);
        ASSERT_EQ(matched.size(), frames.size());
        for (size_t j = 0; j < sent.size(); ++j) {
            const bool delivered = std::find(matched.begin(), matched.end(), j) != matched.end();
            if (sent[j].error) {
                EXPECT_FALSE(delivered) << "camera frame " << j << " had the error bit";
            }
            if (sent[j].still && sent[j].missingEndOfFrame && j + 1 < sent.size() && !sent[j + 1].still &&
                delivered)
                keyFrameSeen = true;
        }
    }
    EXPECT_TRUE(keyFrameSeen) << "the still completed by a plain frame's flip never arrived";
}

// Isochronous cameras: the stream runs on the alternate setting with the
// smallest packet that covers the negotiated payload size, one payload per
// packet, and goes back to alternate 0 when it stops. The alternate settings
// carry 128, 512, 1024, 2048 and 3072 bytes per microframe.
TEST_F(UvcStreamTest, IsochronousStreamsOnTheSmallestAltSettingThatFits) {
    const std::vector<uint16_t> packetSizes = {128, 512, 1024, 2048, 3072};
    struct Row {
        uint32_t maxPayload;  // 0: the camera chooses
        int alt;              // expected; -1: derived from the negotiated payload size
    };
    for (const Row& row : {Row{512, 2}, Row{1000, 3}, Row{3072, 5}, Row{0, -1}}) {
        SCOPED_TRACE(testing::Message() << "dwMaxPayloadTransferSize " << row.maxPayload);
        ovtest::CameraSpec spec = camera();
        spec.endpoint = ovtest::EndpointType::Isochronous;
        spec.isoPacketSizes = packetSizes;
        spec.maxPayload = row.maxPayload;
        ovtest::CameraHandle cam;
        auto opened = openCamera(spec, cam);
        ASSERT_TRUE(opened);
        uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
        int expectedAlt = row.alt;
        if (expectedAlt < 0) {
            auto fits = std::find_if(packetSizes.begin(), packetSizes.end(),
                                     [&](uint16_t size) { return size >= ctrl.dwMaxPayloadTransferSize; });
            ASSERT_NE(fits, packetSizes.end());
            expectedAlt = static_cast<int>(fits - packetSizes.begin()) + 1;
        } else {
            ASSERT_EQ(ctrl.dwMaxPayloadTransferSize, row.maxPayload);
        }
        vcam().clearFrameLog(cam.name);

        FrameRecorder recorder;
        UvcStream stream(opened->handle(), opened->events().context());
        ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
        const UvcStreamSetup& setup = stream.setup();
        EXPECT_TRUE(setup.isochronous);
        EXPECT_EQ(setup.altSetting, expectedAlt);
        EXPECT_EQ(setup.bytesPerPacket, packetSizes[expectedAlt - 1]);
        EXPECT_EQ(setup.packetsPerTransfer, isoPacketsPerTransfer(ctrl.dwMaxVideoFrameSize, setup.bytesPerPacket));
        EXPECT_EQ(setup.transferBytes, setup.bytesPerPacket * static_cast<size_t>(setup.packetsPerTransfer));
        EXPECT_EQ(setup.transfersSubmitted, transfersInFlight(setup.transferBytes));
        EXPECT_EQ(vcam().stats(cam.name).alternateSetting, expectedAlt);

        ASSERT_TRUE(recorder.waitFor(3));
        vcam().requestStill(cam.name, 1);
        ASSERT_TRUE(recorder.waitUntil([](const auto& f) { return f.size() >= 8 && stillCount(f) >= 1; }));
        ASSERT_EQ(stream.stop(), UVC_SUCCESS);
        EXPECT_EQ(vcam().stats(cam.name).alternateSetting, 0);
        EXPECT_EQ(vcam().stats(cam.name).urbsInFlight, 0u);

        const std::vector<ReceivedFrame> frames = recorder.frames();
        EXPECT_EQ(matchWithCameraLog(frames, vcam().frameLog(cam.name)).size(), frames.size());

        opened.reset();
        vcam().remove(cam.name);
    }
}

// A control block that promises smaller frames than the camera sends, and no
// still sizes: the frames, stills among them, are kept whole up to the UVC
// library's frame buffer size, as the library keeps them. (Frames beyond the
// buffer are dropped, never written past it: see the assembler's tests.)
TEST_F(UvcStreamTest, FramesLargerThanNegotiatedAreKeptUpToTheLibrarysBufferSize)
{
    ovtest::CameraHandle cam;
    ovtest::CameraSpec spec = camera();
    for (auto& format : spec.formats)
        format.stillSizes.clear();
    auto opened = openCamera(spec, cam);
    ASSERT_TRUE(opened);
    uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
    ctrl.dwMaxVideoFrameSize = 1024;
    vcam().clearFrameLog(cam.name);
    FrameRecorder recorder;
    UvcStream stream(opened->handle(), opened->events().context());
    ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
    EXPECT_EQ(stream.setup().frameCapacity, 16u * 1024u * 1024u);
    ASSERT_TRUE(recorder.waitFor(2));
    vcam().requestStill(cam.name, 1);
    ASSERT_TRUE(recorder.waitUntil([](const auto& f) { return f.size() >= 5 && stillCount(f) >= 1; }));
    ASSERT_EQ(stream.stop(), UVC_SUCCESS);
    const std::vector<ovtest::FrameRecord> sent = vcam().frameLog(cam.name);
    for (const auto& record : sent)
        ASSERT_GT(record.size, 1024u) << "the camera sent a frame small enough to fit the announcement";
    const std::vector<ReceivedFrame> frames = recorder.frames();
    EXPECT_EQ(matchWithCameraLog(frames, sent).size(), frames.size());
}

// The camera goes away in the middle of a frame: the transfers end, the
// stream delivers whole frames only and none past the five the camera sent
// whole, and stop returns promptly.
TEST_F(UvcStreamTest, UnplugMidStreamEndsTheStream) {
    ovtest::CameraHandle cam;
    auto opened = openCamera(camera(), cam);
    ASSERT_TRUE(opened);
    uvc_stream_ctrl_t ctrl = opened->negotiate(UVC_FRAME_FORMAT_MJPEG, 640, 480);
    vcam().setFault(cam.name, ovtest::Fault::unplugMidStream(5));
    FrameRecorder recorder;
    UvcStream stream(opened->handle(), opened->events().context());
    ASSERT_EQ(stream.start(ctrl, &FrameRecorder::callback, &recorder), UVC_SUCCESS);
    ASSERT_TRUE(ovtest::waitUntil([&] {
        auto names = vcam().cameras();
        return std::find(names.begin(), names.end(), cam.name) == names.end();
    }));
    // The first four frames left the camera a frame interval or more before
    // the unplug and are assembled; the fifth may still be on its way, or in
    // the transfers the unplug ended. The callback thread hands on the newest
    // frame it finds, so a busy machine may skip some, but the fourth or a
    // later one comes.
    ASSERT_TRUE(recorder.waitUntil([](const auto& f) { return !f.empty() && f.back().sequence >= 4; }));

    const auto begin = Clock::now();
    EXPECT_EQ(stream.stop(), UVC_SUCCESS);
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_EQ(threadsNamed("uvc-frames"), 0);

    // The callback thread is joined: these are all the frames there will be.
    const std::vector<ReceivedFrame> frames = recorder.frames();
    EXPECT_LE(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].endsWithEndOfImage) << "frame " << i << " is not whole (" << frames[i].size << " bytes)";
        EXPECT_LE(frames[i].sequence, 5u) << "frame " << i;
        if (i > 0) {
            EXPECT_GT(frames[i].sequence, frames[i - 1].sequence) << "frame " << i;
        }
    }
}

}  // namespace
}  // namespace device_helper
