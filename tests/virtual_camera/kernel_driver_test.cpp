// The camera's kernel driver as usbfs shows it, through the real libusb: a
// driver bound to the interfaces the configuration names, a claim refused
// while it is bound, detaching and attaching it (and the counts the camera
// keeps of that), libusb's automatic detach and re-attach, a driver unbound
// before anyone came, and the configuration keys.

#include <libusb-1.0/libusb.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/camera_config.h"
#include "fixture/virtual_camera_test.h"
#include "support/uvc_session.h"

namespace {

using ovtest::CameraSpec;

// Plays the part of a program that must take a camera from its kernel driver, making libusb calls
// and comparing their results with the camera's own counters. open() plugs in the camera and keeps
// the handle for TearDown, and stats() reads the counters of that same camera. Drivers are tracked
// per interface, and an interface belongs to the driver, to a claim or to nobody, so each test
// walks through detach, claim, release and attach in the order that exposes those states. The last
// test needs no camera and checks only how the driver settings are written, parsed and validated.
class KernelDriverTest : public ovtest::VirtualCameraTest {
protected:
    // Plugs in a camera with `drivers` and opens it with libusb.
    libusb_device_handle* open(std::vector<uint8_t> drivers, bool bound = true)
    {
        CameraSpec spec;
        spec.serial = "KDRV0001";
        spec.kernelDriverInterfaces = std::move(drivers);
        spec.kernelDriverBound = bound;
        camera_ = addCamera(spec).name;
        // The open is retried until libusb sees the camera. If it never does, the handle stays
        // null, and the callers assert on it before any other use.
        EXPECT_TRUE(ovtest::waitUntil(
            [&] { return (handle_ = libusb_open_device_with_vid_pid(usb_.get(), 0x04FC, 0x5A01)) != nullptr; }));
        return handle_;
    }
    void TearDown() override
    {
        // The handle must be closed before the fixture tears down and before usb_, the context it
        // belongs to, is destroyed.
        if (handle_)
            libusb_close(handle_);
        VirtualCameraTest::TearDown();
    }
    ovtest::CameraStats stats() { return vcam().stats(camera_); }

    vcamtest::UsbContext usb_;
    libusb_device_handle* handle_ = nullptr;
    std::string camera_;
};

TEST_F(KernelDriverTest, ABoundDriverKeepsTheInterfaceUntilDetachedAndComesBackWhenAttached)
{
    libusb_device_handle* usb = open({0, 1});
    ASSERT_NE(usb, nullptr);
    // One bit per interface, bit 0 for interface 0: 0b11 means both have their driver, 0b01 only
    // interface 0.
    EXPECT_EQ(stats().kernelDriverBound, 0b11u);
    EXPECT_EQ(libusb_kernel_driver_active(usb, 1), 1);
    EXPECT_EQ(libusb_claim_interface(usb, 1), LIBUSB_ERROR_BUSY) << "the kernel driver holds it";

    ASSERT_EQ(libusb_detach_kernel_driver(usb, 1), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_kernel_driver_active(usb, 1), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(usb, 1), LIBUSB_ERROR_NOT_FOUND) << "nothing left to detach";
    ASSERT_EQ(libusb_claim_interface(usb, 1), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_kernel_driver_active(usb, 1), 0) << "usbfs holds it now";
    // Attaching fails for two different reasons in this test, both reported as busy: here usbfs
    // holds the interface, further down the driver is already back.
    EXPECT_EQ(libusb_attach_kernel_driver(usb, 1), LIBUSB_ERROR_BUSY) << "not while it is claimed";
    ASSERT_EQ(libusb_release_interface(usb, 1), LIBUSB_SUCCESS);
    EXPECT_EQ(stats().kernelDriverBound, 0b01u) << "a release does not bind the driver again";

    ASSERT_EQ(libusb_attach_kernel_driver(usb, 1), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_kernel_driver_active(usb, 1), 1);
    EXPECT_EQ(libusb_attach_kernel_driver(usb, 1), LIBUSB_ERROR_BUSY) << "bound already";
    const ovtest::CameraStats s = stats();
    EXPECT_EQ(s.kernelDriverBound, 0b11u);
    // The second detach found no driver and is not counted as an unbind.
    EXPECT_EQ(s.driverUnbinds, 1u);
    EXPECT_EQ(s.driverBinds, 1u);
    // Requests count even when refused: one while claimed, one that bound the driver, one when it
    // was already bound.
    EXPECT_EQ(s.driverConnectRequests, 3u);
}

TEST_F(KernelDriverTest, AnInterfaceWithoutADriverHasNothingToDetachOrAttach)
{
    // Only interface 0 has a driver, so interface 1 can be claimed at once, without a detach.
    libusb_device_handle* usb = open({0});
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(usb, 1), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(usb, 1), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_claim_interface(usb, 1), LIBUSB_SUCCESS);
    ASSERT_EQ(libusb_release_interface(usb, 1), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_attach_kernel_driver(usb, 1), LIBUSB_ERROR_NOT_FOUND);
    const ovtest::CameraStats s = stats();
    EXPECT_EQ(s.kernelDriverBound, 0b01u);
    EXPECT_EQ(s.driverUnbinds, 0u);
    EXPECT_EQ(s.driverBinds, 0u);
    // The failed attach still counts as a request, though it bound nothing.
    EXPECT_EQ(s.driverConnectRequests, 1u);
}

TEST_F(KernelDriverTest, LibusbsAutomaticDetachTakesTheDriverAndGivesItBack)
{
    libusb_device_handle* usb = open({0, 1});
    ASSERT_NE(usb, nullptr);
    // From here on libusb detaches the driver within the claim and attaches it again within the
    // release, so the test calls neither itself.
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(usb, 1), LIBUSB_SUCCESS);
    ASSERT_EQ(libusb_claim_interface(usb, 0), LIBUSB_SUCCESS);  // USBDEVFS_DISCONNECT_CLAIM
    // Only the claimed interface lost its driver; bit 1 is untouched.
    EXPECT_EQ(stats().kernelDriverBound, 0b10u);
    ASSERT_EQ(libusb_release_interface(usb, 0), LIBUSB_SUCCESS);
    const ovtest::CameraStats s = stats();
    EXPECT_EQ(s.kernelDriverBound, 0b11u);
    EXPECT_EQ(s.driverUnbinds, 1u);
    EXPECT_EQ(s.driverBinds, 1u);
}

TEST_F(KernelDriverTest, ADriverUnboundBeforehandLetsTheInterfaceBeClaimedAndStillBinds)
{
    // The driver exists for both interfaces but starts unbound, unlike an interface that has none:
    // the attach below succeeds here and would give LIBUSB_ERROR_NOT_FOUND there.
    libusb_device_handle* usb = open({0, 1}, false);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(stats().kernelDriverBound, 0u);
    EXPECT_EQ(libusb_kernel_driver_active(usb, 0), 0);
    ASSERT_EQ(libusb_claim_interface(usb, 0), LIBUSB_SUCCESS);
    ASSERT_EQ(libusb_release_interface(usb, 0), LIBUSB_SUCCESS);
    // Claiming and releasing do not bind a driver that was not bound before; only the explicit
    // attach does.
    EXPECT_EQ(stats().kernelDriverBound, 0u);
    ASSERT_EQ(libusb_attach_kernel_driver(usb, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(stats().kernelDriverBound, 0b01u);
}

TEST(KernelDriverConfigTest, RoundTripsAndIsChecked)
{
    CameraSpec spec;
    spec.kernelDriverInterfaces = {0, 1};
    spec.kernelDriverBound = false;
    // Both values differ from a plain bound camera, and the whole spec is compared, so a key lost
    // in writing or parsing would show.
    const auto parsed = ovtest::parseCameraConfig(ovtest::encodeCameraSpec(spec));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].spec, spec);
    // The list keeps the order in which it was written and is not sorted.
    EXPECT_EQ(ovtest::parseCameraConfig("[camera]\nkernel-driver-interfaces = 1; 0\n")[0].spec.kernelDriverInterfaces,
              (std::vector<uint8_t>{1, 0}));

    const struct {
        const char* text;
        const char* why;
    } kRefused[] = {
        {"[camera]\nkernel-driver-interfaces = 2\n", "no interface 2 without a second streaming interface"},
        {"[camera]\nkernel-driver-interfaces = 0; 0\n", "listed twice"},
        {"[camera]\nkernel-driver-interfaces = x\n", "not a number"},
        {"[camera]\nkernel-driver-bound = maybe\n", "not a boolean"},
    };
    for (const auto& c : kRefused) {
        // Any standard exception passes; the reason is only printed on failure and not compared
        // with the message.
        EXPECT_THROW(ovtest::parseCameraConfig(c.text), std::exception) << c.why;
    }
    // Counterpart of the first refused row: with formats for a second streaming interface,
    // interface 2 exists and may have a driver.
    CameraSpec second;
    second.secondInterfaceFormats = CameraSpec::defaultFormats();
    second.kernelDriverInterfaces = {0, 1, 2};
    EXPECT_NO_THROW(ovtest::validate(second));
}

}  // namespace
