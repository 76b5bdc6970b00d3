#pragma once

// Base of the streaming tests against an emulated camera: the captured log,
// a recording callback and the service, in the order they must be made and
// destroyed, and short forms of the stream calls.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/process/device/device_helper_service_impl.h"
#include "fixture/virtual_camera_test.h"
#include "support/log_capture.h"
#include "support/recording_callback.h"
#include "support/streaming_test_support.h"

namespace streaming_test {

using namespace std::chrono_literals;
using test_support::FrameNotice;
using test_support::StillNotice;

inline constexpr const char* kCameraId = "04fc:5a01:VCAM0001";

// An MJPEG-only camera offering 640x480 at `fps` (plus the default still sizes).
inline ovtest::CameraSpec smallCamera(uint32_t fps = 30)
{
    ovtest::CameraSpec spec;
    ovtest::FormatSpec mjpeg;
    mjpeg.format = ovtest::VideoFormat::Mjpeg;
    mjpeg.frames = {{640, 480, {ovtest::intervalForFps(fps)}}};
    mjpeg.stillSizes = {{2592, 1944}};
    spec.formats = {mjpeg};
    return spec;
}

class StreamingTest : public ovtest::VirtualCameraTest {
protected:
    void openCamera(const ovtest::CameraSpec& spec = smallCamera())
    {
        camera = addCamera(spec);
        id = service->openDevice(0x04FC, 0x5A01, "VCAM0001");
        ASSERT_EQ(id, kCameraId);
        service->setCallback(&recorder);
    }

    bool start(int width = 640, int height = 480, bool decodeFrame = true, bool deliverNativeMjpeg = false,
               bool captureRawOnly = false, int format = 7)
    {
        return service->startStreaming(id, width, height, 30, format, decodeFrame, deliverNativeMjpeg,
                                       captureRawOnly, shmName, semNotEmptyName, semEmptyName);
    }

    device_helper::CameraSession& session()
    {
        ref = service->getSession(id);
        return *ref;
    }

    void TearDown() override
    {
        if (HasFailure()) {
            // The service's side of the story.
            for (const std::string& line : log.texts()) {
                std::fprintf(stderr, "  log: %s\n", line.c_str());
            }
        }
        ref = {};
        if (service) {
            service->setCallback(nullptr);
            service.reset();
        }
        VirtualCameraTest::TearDown();
    }

    // Declaration order: the log before the service (which takes the default
    // logger), the recorder outliving it.
    test_support::LogCapture log;
    test_support::RecordingCallback recorder;
    std::unique_ptr<device_helper::DeviceHelperServiceImpl> service =
        std::make_unique<device_helper::DeviceHelperServiceImpl>();
    device_helper::SessionRef ref;
    ovtest::CameraHandle camera;
    std::string id;
    std::string shmName;
    std::string semNotEmptyName;
    std::string semEmptyName;
};

}  // namespace streaming_test
