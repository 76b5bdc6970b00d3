// A camera pulled out while open must never take the process down.
//
// First the guarded libusb_set_interface_alt_setting on its own: our
// declarations of libusb 1.0.26's internals are checked against the linked
// archive (through libusb's public accessors and a real device), then its
// behaviour before and after an unplug, ending in the libusb_close that
// libusb's original turned into an abort. Then the service: close after an
// unplug, reopen when the camera is back, and an unplug in the middle of a
// stream run by our streaming layer.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device/libusb/libusb_1_0_26_internals.h"
#include "app/process/device/uvc/uvc_library_context.h"
#include "app/process/device/uvc/uvc_stream.h"
#include "fixture/virtual_camera_test.h"
#include "support/log_capture.h"
#include "support/service_test_support.h"

namespace {

using namespace std::chrono_literals;
using device_helper::DeviceHelperServiceImpl;
using device_helper::UvcStream;
using device_service_test::LibusbDevice;
using device_service_test::millisecondsSince;
using test_support::LogCapture;
namespace internal = device_helper::libusb1026;

// These are the interface numbers of the emulated camera. They also serve as bit positions in
// claimedInterfaces.
constexpr uint8_t kStreamingInterface = 1;
constexpr uint8_t kControlInterface = 0;

class LibusbAltSettingTest : public ovtest::VirtualCameraTest {};

TEST_F(LibusbAltSettingTest, OurDeclarationsOfTheInternalsMatchTheLinkedArchive)
{
    const auto cam = addCamera();
    LibusbDevice usb;
    ASSERT_NE(usb.handle, nullptr);
    libusb_device* device = libusb_get_device(usb.handle);
    // Both pointers view libusb's own objects through our declarations, so each comparison below
    // reads live library memory. A field declared at the wrong offset would show up as a wrong
    // value.
    internal::DeviceHandle* handle = internal::internals(usb.handle);
    internal::Device* dev = internal::internals(device);

    EXPECT_EQ(reinterpret_cast<void*>(handle->dev), reinterpret_cast<void*>(device));
    EXPECT_EQ(dev->ctx, usb.context);
    EXPECT_EQ(dev->busNumber, libusb_get_bus_number(device));
    // The bus number and the address are checked against two sources, libusb's accessor and the
    // emulated camera itself, so agreement by chance is unlikely.
    EXPECT_EQ(dev->busNumber, cam.busnum);
    EXPECT_EQ(dev->deviceAddress, libusb_get_device_address(device));
    EXPECT_EQ(dev->deviceAddress, cam.devnum);
    EXPECT_EQ(dev->portNumber, libusb_get_port_number(device));
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), LIBUSB_SUCCESS);
    // The whole descriptor is compared byte by byte, which covers its position in the struct as
    // well as its layout.
    EXPECT_EQ(std::memcmp(&dev->deviceDescriptor, &descriptor, sizeof descriptor), 0);
    EXPECT_EQ(dev->attached.load(), 1);
    EXPECT_STREQ(usbi_backend.name, "Linux usbfs");

    // claimedInterfaces follows libusb's own claim and release.
    EXPECT_EQ(handle->claimedInterfaces, 0u);
    ASSERT_EQ(libusb_claim_interface(usb.handle, kStreamingInterface), LIBUSB_SUCCESS);
    // The field is a bit mask with bit n standing for interface n, so claiming interface 1 sets it
    // to 2.
    EXPECT_EQ(handle->claimedInterfaces, 1u << kStreamingInterface);

    // `lock` is the lock libusb's own release takes.
    ASSERT_EQ(pthread_mutex_lock(&handle->lock), 0);
    auto release =
        std::async(std::launch::async, [&] { return libusb_release_interface(usb.handle, kStreamingInterface); });
    EXPECT_EQ(release.wait_for(300ms), std::future_status::timeout) << "release ran while we held the handle lock";
    // Must come before release.get(), which would otherwise wait for a thread that is itself
    // waiting for this lock.
    pthread_mutex_unlock(&handle->lock);
    EXPECT_EQ(release.get(), LIBUSB_SUCCESS);
    EXPECT_EQ(handle->claimedInterfaces, 0u);
}

TEST_F(LibusbAltSettingTest, SelectsAlternateSettingsOfClaimedInterfacesAndRefusesTheRest)
{
    ovtest::CameraSpec isochronous;  // alternate settings 1.. carry the video endpoint
    isochronous.endpoint = ovtest::EndpointType::Isochronous;
    const auto cam = addCamera(isochronous);
    LibusbDevice usb;
    ASSERT_NE(usb.handle, nullptr);
    // The claim is a precondition for the two successful calls, and it makes the last two table
    // rows fail on the alternate setting alone.
    ASSERT_EQ(libusb_claim_interface(usb.handle, kStreamingInterface), LIBUSB_SUCCESS);

    // The camera's own count of its state is read after each call, because a return code of
    // success would not prove that a request was sent.
    ASSERT_EQ(libusb_set_interface_alt_setting(usb.handle, kStreamingInterface, 1), LIBUSB_SUCCESS);
    EXPECT_EQ(vcam().stats(cam.name).alternateSetting, 1) << "the request reached the camera";
    ASSERT_EQ(libusb_set_interface_alt_setting(usb.handle, kStreamingInterface, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(vcam().stats(cam.name).alternateSetting, 0);

    struct Case {
        int interfaceNumber;
        int alternateSetting;
        int result;
    };
    // The rows sit on the limits. Interface 31 is the last one with a bit in the 32-bit mask, so
    // it is valid but unclaimed, while 32 and -1 are out of range. An alternate setting has to fit
    // into one byte, so 256 is the first value refused.
    const Case cases[] = {
        {kControlInterface, 0, LIBUSB_ERROR_NOT_FOUND},  // not claimed
        {31, 0, LIBUSB_ERROR_NOT_FOUND},
        {32, 0, LIBUSB_ERROR_INVALID_PARAM},
        {-1, 0, LIBUSB_ERROR_INVALID_PARAM},
        {kStreamingInterface, 256, LIBUSB_ERROR_INVALID_PARAM},
        {kStreamingInterface, -1, LIBUSB_ERROR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(libusb_set_interface_alt_setting(usb.handle, c.interfaceNumber, c.alternateSetting), c.result)
            << c.interfaceNumber << "/" << c.alternateSetting;
    }
    EXPECT_EQ(libusb_release_interface(usb.handle, kStreamingInterface), LIBUSB_SUCCESS);
}

TEST_F(LibusbAltSettingTest, AfterAnUnplugItReportsNoDeviceAndTheHandleClosesCleanly)
{
    const auto cam = addCamera();
    // Held by pointer so that the test can choose when the handle is closed and check the lock
    // before that.
    auto usb = std::make_unique<LibusbDevice>();
    ASSERT_NE(usb->handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(usb->handle, kStreamingInterface), LIBUSB_SUCCESS);
    internal::DeviceHandle* handle = internal::internals(usb->handle);

    vcam().remove(cam.name);
    // libusb learns of the removal with some delay, so the test waits for its attached flag to
    // drop. Calling earlier would test a device that libusb still believes to be present.
    ASSERT_TRUE(ovtest::waitUntil([&] { return handle->dev->attached.load() == 0; }, 10s))
        << "libusb did not notice the unplug";

    // Called twice in a row, so that anything the first call left behind, such as a lock still
    // held, would show in the second.
    EXPECT_EQ(libusb_set_interface_alt_setting(usb->handle, kStreamingInterface, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_set_interface_alt_setting(usb->handle, kStreamingInterface, 0), LIBUSB_ERROR_NO_DEVICE);
    // The handle lock is free and whole (libusb's original left it broken).
    ASSERT_EQ(pthread_mutex_trylock(&handle->lock), 0);
    EXPECT_EQ(pthread_mutex_unlock(&handle->lock), 0);
    // The result is not checked, because the device is gone and the release may well report an
    // error.
    libusb_release_interface(usb->handle, kStreamingInterface);
    usb.reset();  // libusb_close destroys the lock: the original aborted here
}

// ---------------------------------------------------------------- the service

class ServiceUnplugTest : public ovtest::VirtualCameraTest {
protected:
    void TearDown() override
    {
        // Done before the base class takes the emulated setup down, as the service would otherwise
        // live on until the test object is destroyed.
        service.reset();
        VirtualCameraTest::TearDown();
    }

    LogCapture log;
    // Initialised in the order of declaration, so the log capture is already in place when the
    // service is built.
    std::unique_ptr<DeviceHelperServiceImpl> service = std::make_unique<DeviceHelperServiceImpl>();
};

TEST_F(ServiceUnplugTest, ClosingAfterAnUnplugThenReopeningWhenTheCameraIsBack)
{
    ovtest::CameraSpec spec;
    spec.serial = "PULL1";
    auto cam = addCamera(spec);
    const std::string id = service->openDevice(0x04FC, 0x5A01, "PULL1");
    ASSERT_EQ(id, "04fc:5a01:PULL1");
    // The button watcher is running when the camera is pulled, so the close below also has to join
    // a thread whose device is gone.
    ASSERT_TRUE(service->setHardDetect(id, true));

    vcam().remove(cam.name);
    std::vector<uint8_t> out{9};
    // The session is still in the table at this point, so the failure has to come from the missing
    // device and be returned as an ordinary false.
    EXPECT_FALSE(service->getDeviceControl(id, 1, 3, 8, 0x81, out));
    const auto closing = std::chrono::steady_clock::now();
    service->closeDevice(id);
    // A generous limit that tells a close that finishes from one stuck on transfers the camera
    // will no longer answer.
    EXPECT_LT(millisecondsSince(closing), 5000.0);
    EXPECT_FALSE(service->getSession(id));

    // The same spec gives the same vendor, product and serial, so the camera that came back is
    // opened under the old id.
    cam = addCamera(spec);
    EXPECT_EQ(service->openDevice(0x04FC, 0x5A01, "PULL1"), id);
    // The context of the pulled camera was retired by the close like any other, and this open
    // released it.
    EXPECT_EQ(log.count("Released 1 retired contexts before open"), 1u);
    // Reads the descriptors through the new session, which shows that it is usable and not a
    // leftover of the old one.
    EXPECT_THAT(service->getSupportedResolutions(id), testing::StartsWith("[{\"width\":"));
}

TEST_F(ServiceUnplugTest, DestroyingTheServiceAfterAnUnplugIsClean)
{
    auto cam = addCamera();
    ASSERT_FALSE(service->openDevice(0x04FC, 0x5A01, "VCAM0001").empty());
    vcam().remove(cam.name);
    // No closeDevice came before, so the destructor itself has to close a session whose camera is
    // gone, and the context it leaves is the 1 in the log line.
    service.reset();
    EXPECT_EQ(log.count("Process shutdown left 1 contexts to OS cleanup"), 1u);
}

// Called by the stream for each frame. The second argument is the pointer given to start, which
// has to be a std::atomic<int>, as the test reads the counter while the stream may still be
// running.
void countFrame(uvc_frame_t*, void* counter)
{
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

TEST_F(ServiceUnplugTest, UnplugInTheMiddleOfAStreamThenStopAndClose)
{
    ovtest::CameraSpec spec;
    spec.serial = "PULL2";
    auto cam = addCamera(spec);
    const std::string id = service->openDevice(0x04FC, 0x5A01, "PULL2");
    ASSERT_FALSE(id.empty());

    vcam().setFault(cam.name, ovtest::Fault::unplugMidStream(5));  // pulled out inside frame 6
    std::atomic<int> frames{0};
    {
        auto session = service->getSession(id);
        ASSERT_TRUE(session);
        uvc_stream_ctrl_t ctrl{};
        ASSERT_EQ(uvc_get_stream_ctrl_format_size(session->camera().deviceHandle(), &ctrl, UVC_FRAME_FORMAT_MJPEG, 640,
                                                  480, 30),
                  UVC_SUCCESS);
        UvcStream stream(session->camera().deviceHandle(), session->camera().context()->usb());
        ASSERT_EQ(stream.start(ctrl, &countFrame, &frames), UVC_SUCCESS);
        ASSERT_TRUE(ovtest::waitUntil(
            [&] {
                const auto attached = vcam().cameras();
                return std::find(attached.begin(), attached.end(), cam.name) == attached.end();
            },
            20s))
            << "the camera was not pulled mid-stream";
        EXPECT_GE(frames.load(), 1);
        stream.stop();  // cancels what is in flight and releases the streaming interface
    }
    service->closeDevice(id);
    EXPECT_FALSE(service->getSession(id));

    cam = addCamera(spec);
    EXPECT_EQ(service->openDevice(0x04FC, 0x5A01, "PULL2"), id);
}

}  // namespace
