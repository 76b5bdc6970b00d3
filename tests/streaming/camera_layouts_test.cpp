// Real cameras' descriptor layouts through the whole service: the resolution
// list, an open, a stream whose every frame the reader takes is TurboJPEG's
// decode of a frame the camera sent, and a close. Cameras with continuous
// frame intervals, a default interval other than the first, frame-based
// formats before and between the others, streaming descriptors after the bulk
// endpoint, UVC 1.5, full-speed 64-byte bulk packets and a second streaming
// interface.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libuvc/libuvc.h>

#include "app/process/device/libuvc/libuvc_0_0_6_internals.h"
#include "common/vcam_types.h"
#include "model/stream_control.h"
#include "support/stream_fixture.h"
#include "support/temp_dir.h"

// libuvc's own uvc_print_diag, under the name the archive gives it.
extern "C" void ov_libuvc_original_print_diag(uvc_device_handle_t* devh, FILE* stream);

namespace {

using namespace streaming_test;
using ovtest::CameraSpec;
using ovtest::FormatSpec;
using ovtest::FrameSpec;
using ovtest::VideoFormat;

constexpr uint8_t kCommitControl = 0x02;
constexpr const char* kZeroDefaultInterval = "default interval 0";
// 30, 15, 10 and 7.5 frames per second; 15 is the default.
constexpr ovtest::IntervalRange kContinuous{333333, 1333332, 333333};

std::string entry(int width, int height, int fps, int format)
{
    return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           ",\"fps\":" + std::to_string(fps) + ",\"format\":" + std::to_string(format) + ",\"formatName\":\"" +
           (format == 7 ? "MJPEG" : "YUYV") + "\"}";
}

FormatSpec mjpeg640(FrameSpec frame = FrameSpec(640, 480, {333333}))
{
    return FormatSpec{VideoFormat::Mjpeg, {std::move(frame)}, {}};
}

struct Layout {
    std::string name;
    CameraSpec spec;
    std::string resolutions;
    uint8_t formatIndex;  // of the MJPEG 640x480 stream
    uint32_t interval;  // the committed frame interval
    size_t commitLength;
};

std::vector<Layout> layouts()
{
    std::vector<Layout> all;
    {
        Layout l{"continuous intervals", {}, "[" + entry(640, 480, 0, 7) + "]", 1, 666666, 26};
        l.spec.formats = {mjpeg640(FrameSpec::continuous(640, 480, kContinuous, 666666))};
        all.push_back(l);
    }
    {
        // The list reports the first interval; the negotiation (rate 0)
        // proposes it too, not the default.
        FrameSpec frame(640, 480, {333333, 666666});
        frame.defaultInterval = 666666;
        Layout l{"default interval not first", {}, "[" + entry(640, 480, 30, 7) + "]", 1, 333333, 26};
        l.spec.formats = {mjpeg640(frame)};
        all.push_back(l);
    }
    {
        Layout l{"frame-based formats before and between",
                 {},
                 "[" + entry(640, 480, 30, 7) + "," + entry(320, 240, 15, 3) + "]",
                 2,
                 333333,
                 26};
        l.spec.formats = {{VideoFormat::H264, {{640, 480, {333333}}, {1920, 1080, {333333}}}, {}},
                          mjpeg640(),
                          {VideoFormat::Hevc, {{640, 480, {333333}}}, {}},
                          {VideoFormat::Yuyv, {{320, 240, {666666}}}, {}}};
        all.push_back(l);
    }
    {
        // The descriptor's default interval is 0; the dump of every start
        // prints the frame rates of the intervals.
        FrameSpec frame(640, 480, {333333, 666666});
        frame.zeroDefaultInterval = true;
        Layout l{kZeroDefaultInterval, {}, "[" + entry(640, 480, 30, 7) + "]", 1, 333333, 26};
        l.spec.formats = {mjpeg640(frame)};
        all.push_back(l);
    }
    {
        Layout l{"streaming descriptors after the endpoint", {}, "[" + entry(640, 480, 30, 7) + "]", 1, 333333, 26};
        l.spec.formats = {mjpeg640()};
        l.spec.descriptorsAfterEndpoint = true;
        all.push_back(l);
    }
    {
        Layout l{"UVC 1.5", {}, "[" + entry(640, 480, 30, 7) + "]", 1, 333333, 48};
        l.spec.formats = {mjpeg640()};
        l.spec.bcdUvc = 0x0150;
        all.push_back(l);
    }
    {
        Layout l{"full speed, 64-byte bulk packets", {}, "[" + entry(640, 480, 30, 7) + "]", 1, 333333, 34};
        l.spec.formats = {mjpeg640()};
        l.spec.bcdUsb = 0x0110;
        l.spec.bcdUvc = 0x0110;
        l.spec.bulkMaxPacket = 64;
        l.spec.maxPayload = 3072;  // whole packets: zero-length packets end the payloads
        all.push_back(l);
    }
    {
        Layout l{"two streaming interfaces", {}, "[" + entry(640, 480, 30, 7) + "]", 1, 333333, 26};
        l.spec.formats = {mjpeg640()};
        l.spec.secondInterfaceFormats = {{VideoFormat::Yuyv, {{160, 120, {333333}}}, {}},
                                         {VideoFormat::Mjpeg, {{320, 240, {333333}}}, {}}};
        all.push_back(l);
    }
    return all;
}

class CameraLayoutsTest : public StreamingTest {
protected:
    // Plugs the camera in (sending the JPEGs of `dir`) and opens it.
    std::string plugAndOpen(CameraSpec spec, const std::string& serial)
    {
        spec.serial = serial;
        spec.source.kind = ovtest::FrameSourceKind::Directory;
        spec.source.directory = dir.str();
        camera = addCamera(spec);
        id = service->openDevice(spec.vendorId, spec.productId, serial);
        return id;
    }

    // The last commit block the camera accepted.
    std::vector<uint8_t> lastCommit()
    {
        std::vector<uint8_t> block;
        for (const ovtest::SetCurRecord& record : vcam().setCurLog(camera.name)) {
            if (record.unit == 0 && record.selector == kCommitControl) {
                block = record.data;
            }
        }
        return block;
    }

    // Streams decoded frames until the reader took `frames`, each one the
    // decode of a JPEG of `jpegs`; returns the hashes seen.
    void streamDecoded(const std::string& deviceId, int fps, int frames)
    {
        std::set<uint64_t> expected;
        for (const auto& jpeg : jpegs) {
            int width = 0, height = 0;
            const std::vector<uint8_t> bgr = decodeBgrFastDct(jpeg, width, height);
            expected.insert(ovtest::frameHash(bgr.data(), bgr.size()));
        }
        ASSERT_TRUE(service->startStreaming(deviceId, 640, 480, fps, 7, true, false, false, shmName, semNotEmptyName,
                                            semEmptyName));
        const ReaderResult reader = runReader(shmName, semNotEmptyName, semEmptyName, 640, 480, frames, 5000ms);
        service->stopStreaming(deviceId);
        ASSERT_EQ(reader.status, 0) << reader.errors;
        ASSERT_EQ(reader.frames.size(), static_cast<size_t>(frames));
        for (const ReaderFrame& frame : reader.frames) {
            EXPECT_EQ(frame.bytes, 640u * 480u * 3u);
            EXPECT_EQ(expected.count(frame.hash), 1u) << std::hex << frame.hash;
        }
    }

    vcamtest::TempDir dir;
    std::vector<std::vector<uint8_t>> jpegs = vcamtest::writeJpegFiles(dir.path(), 3, 640, 480);
};

TEST_F(CameraLayoutsTest, EachLayoutListsOpensStreamsByteExactAndCloses)
{
    int serial = 0;
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        const std::string deviceId = plugAndOpen(layout.spec, "LAYOUT" + std::to_string(serial++));
        ASSERT_FALSE(deviceId.empty());
        EXPECT_EQ(service->getSupportedResolutions(deviceId), layout.resolutions);

        vcam().clearSetCurLog(camera.name);
        streamDecoded(deviceId, 30, 4);
        const std::vector<uint8_t> commit = lastCommit();
        ASSERT_EQ(commit.size(), layout.commitLength);
        const ovtest::vcam::ProbeBlock block = ovtest::vcam::ProbeBlock::parse(commit);
        EXPECT_EQ(block.formatIndex, layout.formatIndex);
        EXPECT_EQ(block.frameIndex, 1);
        EXPECT_EQ(block.frameInterval, layout.interval);

        service->closeDevice(deviceId);
        EXPECT_EQ(service->getSupportedResolutions(deviceId), "[]");
    }
}

// libuvc's descriptor dump itself (renamed in the archive) into a string,
// through a temporary file: under the emulator's preload ThreadSanitizer
// does not see a memory stream closed and trips over the next one made at the
// same address.
std::string descriptorDump(void (*print)(uvc_device_handle_t*, FILE*), uvc_device_handle_t* handle)
{
    FILE* out = std::tmpfile();
    if (out == nullptr) {
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return {};
    }
    print(handle, out);
    std::string dump;
    std::rewind(out);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
        dump.append(buffer, n);
    }
    std::fclose(out);
    return dump;
}

// The dump every start writes is libuvc's, byte for byte, on every layout
// libuvc can dump itself; a default interval of 0 is printed, not divided by.
TEST_F(CameraLayoutsTest, TheDescriptorDumpIsLibuvcsAndNamesAZeroIntervalInsteadOfDividingByIt)
{
    int serial = 0;
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        const std::string deviceId = plugAndOpen(layout.spec, "DUMP" + std::to_string(serial++));
        ASSERT_FALSE(deviceId.empty());
        uvc_device_handle_t* handle = session().camera().deviceHandle();
        const std::string ours = descriptorDump(uvc_print_diag, handle);
        EXPECT_NE(ours.find("Status: idle\n"), std::string::npos) << ours;
        EXPECT_NE(ours.find("END DEVICE CONFIGURATION\n"), std::string::npos) << ours;
        if (layout.name == kZeroDefaultInterval) {
            EXPECT_NE(ours.find("\t\t\t  default interval: 1/?\n\t\t\t  interval[0]: 1/30\n"), std::string::npos)
                << ours;
        } else {
            EXPECT_EQ(ours, descriptorDump(ov_libuvc_original_print_diag, handle));
        }
        ref = {};
        service->closeDevice(deviceId);
    }
}

// A frame with a continuous interval range streams whatever rate the client
// names (the service negotiates with rate 0: the camera's default interval).
TEST_F(CameraLayoutsTest, AContinuousIntervalCameraStreamsAtRateZeroAndAtARequestedRate)
{
    CameraSpec spec;
    spec.formats = {mjpeg640(FrameSpec::continuous(640, 480, kContinuous, 666666))};
    const std::string deviceId = plugAndOpen(spec, "CONTINUOUS");
    ASSERT_FALSE(deviceId.empty());
    for (const int fps : {0, 15, 30}) {
        SCOPED_TRACE(fps);
        vcam().clearSetCurLog(camera.name);
        streamDecoded(deviceId, fps, 3);
        EXPECT_EQ(ovtest::vcam::ProbeBlock::parse(lastCommit()).frameInterval, 666666u);
    }
}

// libuvc's negotiation itself, at each requested rate: the nearest interval
// the range admits, the default for rate 0; never a division by zero.
TEST_F(CameraLayoutsTest, NegotiationOfAContinuousRangeTakesTheNearestAdmissibleInterval)
{
    CameraSpec spec;
    spec.formats = {mjpeg640(FrameSpec::continuous(640, 480, kContinuous, 666666))};
    const std::string deviceId = plugAndOpen(spec, "CONTINUOUS");
    ASSERT_FALSE(deviceId.empty());
    uvc_device_handle_t* handle = session().camera().deviceHandle();
    const struct {
        int fps;
        uint32_t interval;
    } cases[] = {{0, 666666},  {-5, 666666}, {15, 666666}, {30, 333333}, {10, 999999},
                 {20, 666666}, {60, 333333}, {7, 1333332}, {1, 1333332}};
    for (const auto& c : cases) {
        uvc_stream_ctrl_t ctrl{};
        ASSERT_EQ(uvc_get_stream_ctrl_format_size(handle, &ctrl, UVC_FRAME_FORMAT_MJPEG, 640, 480, c.fps), UVC_SUCCESS)
            << c.fps;
        EXPECT_EQ(ctrl.dwFrameInterval, c.interval) << "fps " << c.fps;
        EXPECT_EQ(ctrl.bFormatIndex, 1);
    }
    uvc_stream_ctrl_t ctrl{};
    EXPECT_EQ(uvc_get_stream_ctrl_format_size(handle, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 0),
              UVC_ERROR_INVALID_MODE);
}

// The frame-based formats are never negotiated, whatever is asked for.
TEST_F(CameraLayoutsTest, FrameBasedFormatsAreNeverNegotiated)
{
    CameraSpec spec;
    spec.formats = {{VideoFormat::H264, {{1920, 1080, {333333}}}, {}},
                    mjpeg640(),
                    {VideoFormat::Hevc, {{1280, 720, {333333}}}, {}}};
    const std::string deviceId = plugAndOpen(spec, "FRAMEBASED");
    ASSERT_FALSE(deviceId.empty());
    uvc_device_handle_t* handle = session().camera().deviceHandle();
    for (const uvc_frame_format format : {UVC_FRAME_FORMAT_ANY, UVC_FRAME_FORMAT_MJPEG, UVC_FRAME_FORMAT_YUYV,
                                          UVC_FRAME_FORMAT_UNCOMPRESSED, UVC_FRAME_FORMAT_COMPRESSED}) {
        uvc_stream_ctrl_t ctrl{};
        EXPECT_EQ(uvc_get_stream_ctrl_format_size(handle, &ctrl, format, 1920, 1080, 0), UVC_ERROR_INVALID_MODE);
        EXPECT_EQ(uvc_get_stream_ctrl_format_size(handle, &ctrl, format, 1280, 720, 0), UVC_ERROR_INVALID_MODE);
    }
}

// Our declarations of libuvc's internal records against a real open camera:
// every member the replacements use agrees with libuvc's public accessors and
// with the camera's descriptors.
TEST_F(CameraLayoutsTest, LibuvcInternalsAsDeclaredMatchTheLinkedArchive)
{
    CameraSpec spec;
    spec.bcdUvc = 0x0150;
    spec.clockFrequency = 12345678;
    spec.formats = {mjpeg640()};
    spec.secondInterfaceFormats = {{VideoFormat::Yuyv, {{160, 120, {333333}}}, {}}};
    const std::string deviceId = plugAndOpen(spec, "INTERNALS");
    ASSERT_FALSE(deviceId.empty());
    uvc_device_handle_t* handle = session().camera().deviceHandle();
    using device_helper::libuvc006::internals;
    const device_helper::libuvc006::DeviceHandle& devh = *internals(handle);
    EXPECT_EQ(devh.usbDevh, uvc_get_libusb_handle(handle));
    EXPECT_EQ(devh.dev, session().camera().device());
    ASSERT_NE(devh.info, nullptr);
    EXPECT_EQ(devh.info->ctrlIf.bcdUVC, 0x0150);
    EXPECT_EQ(devh.info->ctrlIf.dwClockFrequency, 12345678u);
    EXPECT_EQ(devh.info->ctrlIf.bInterfaceNumber, 0);
    EXPECT_NE(devh.info->ctrlIf.inputTermDescs, nullptr);
    EXPECT_EQ(devh.info->ctrlIf.inputTermDescs, uvc_get_input_terminals(handle));
    EXPECT_EQ(devh.info->ctrlIf.extensionUnitDescs, uvc_get_extension_units(handle));
    const device_helper::libuvc006::StreamingInterface* first = devh.info->streamIfs;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->parent, devh.info);
    EXPECT_EQ(first->bInterfaceNumber, 1);
    EXPECT_EQ(first->bEndpointAddress, 0x81);
    EXPECT_EQ(first->formatDescs, uvc_get_format_descs(handle));
    ASSERT_NE(first->formatDescs, nullptr);
    EXPECT_EQ(reinterpret_cast<const void*>(first->formatDescs->parent), static_cast<const void*>(first));
    const device_helper::libuvc006::StreamingInterface* second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bInterfaceNumber, 2);
    EXPECT_EQ(second->bEndpointAddress, 0x83);
    EXPECT_EQ(second->next, nullptr);
    EXPECT_EQ(first->prev, second) << "the head's prev is the tail";

    // libuvc's list of its own streams of the handle.
    EXPECT_EQ(devh.streams, nullptr);
    uvc_stream_ctrl_t ctrl{};
    ASSERT_EQ(uvc_get_stream_ctrl_format_size(handle, &ctrl, UVC_FRAME_FORMAT_MJPEG, 640, 480, 0), UVC_SUCCESS);
    uvc_stream_handle_t* stream = nullptr;
    ASSERT_EQ(uvc_stream_open_ctrl(handle, &stream, &ctrl), UVC_SUCCESS);
    EXPECT_EQ(devh.streams, stream);
    uvc_stream_close(stream);
    EXPECT_EQ(devh.streams, nullptr);
}

}  // namespace
