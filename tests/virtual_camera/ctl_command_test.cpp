// orvel-virtual-camera ctl against the emulator this test runs under: what a
// person drives from a second shell reaches the camera as the fixture's
// calls do.
#include <libusb.h>
#include <libuvc/libuvc.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/protocol.h"
#include "fixture/virtual_camera_test.h"
#include "support/run_tool.h"
#include "support/uvc_session.h"

namespace {

using ovtest::CameraSpec;

// Drives the command-line tool as a child process against the emulator and checks each effect from
// the other side: through libuvc, through libusb, or in the fixture's own camera list and stats.
// ctl() yields the exit status and output of one finished run, so the next line can look for the
// effect. The steps build on each other: a single camera is pressed, faulted, unplugged and
// plugged in again. The refused commands come last, with that camera attached, which is why one
// more replug finds nothing to do.
class CtlCommandTest : public ovtest::VirtualCameraTest {
protected:
    // The tool's ctl with the socket named on its command line, as run-daemon prints it.
    vcamtest::ToolResult ctl(std::vector<std::string> words)
    {
        // Inserted in front, so {"unplug"} runs as: tool, ctl, --socket, path, unplug. The
        // variable must be set in this process, as a std::string cannot be made from the null that
        // getenv gives for an unset one.
        words.insert(words.begin(), {vcamtest::toolPath(), "ctl", "--socket", std::getenv(ovtest::wire::kSocketEnv)});
        // Without the socket in the environment: only --socket can have found it.
        return vcamtest::runProgram(words, {{ovtest::wire::kSocketEnv, ""}});
    }
};

std::array<uint8_t, 2> button(uvc_device_handle_t* devh)
{
    // Zeros are also what a released button reads as, so only the length check below tells a
    // failed read from a release.
    std::array<uint8_t, 2> value{};
    EXPECT_EQ(uvc_get_ctrl(devh, 1, 3, value.data(), 2, UVC_GET_CUR), 2);
    return value;
}

TEST_F(CtlCommandTest, ButtonFaultsUnplugAndReplugReachTheCamera)
{
    const auto cam = addCamera();
    {
        // The scope closes both connections to the camera before it is unplugged.
        vcamtest::UvcSession session(0x04FC);
        // The press names no camera and the release does; with one camera plugged in, both must
        // reach it.
        EXPECT_EQ(ctl({"button", "press"}).status, 0);
        EXPECT_EQ(button(session.handle()), (std::array<uint8_t, 2>{0x7A, 0x60}));
        EXPECT_EQ(ctl({"button", cam.name, "release"}).status, 0);
        EXPECT_EQ(button(session.handle()), (std::array<uint8_t, 2>{0, 0}));

        EXPECT_EQ(ctl({"fault", "refuse-claim", "count=0"}).status, 0);
        vcamtest::UsbContext usb;
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(usb.get(), 0x04FC, 0x5A01);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(libusb_claim_interface(handle, 1), LIBUSB_ERROR_BUSY) << "the fault is set";
        EXPECT_EQ(ctl({"fault", "clear"}).status, 0);
        EXPECT_EQ(libusb_claim_interface(handle, 1), 0) << "and cleared";
        libusb_release_interface(handle, 1);
        libusb_close(handle);
    }
    const vcamtest::ToolResult unplugged = ctl({"unplug"});
    EXPECT_EQ(unplugged.status, 0) << unplugged.err;
    EXPECT_TRUE(vcam().cameras().empty());
    const vcamtest::ToolResult replugged = ctl({"replug"});
    EXPECT_EQ(replugged.status, 0) << replugged.err;
    EXPECT_NE(replugged.out.find(cam.name + ": plugged in as /dev/bus/usb/"), std::string::npos) << replugged.out;
    EXPECT_EQ(vcam().cameras(), std::vector<std::string>{cam.name});
    EXPECT_TRUE(vcam().stats(cam.name).attached);

    // Status 1 is for a well-formed command that cannot be carried out now, 2 for words the tool
    // does not accept.
    const struct {
        std::vector<std::string> words;
        int status;
        std::string message;
    } refused[] = {
        {{"replug"}, 1, "0 cameras are unplugged"},
        {{"fault", "melt"}, 2, "unknown fault 'melt'"},
        {{"fault", "truncate-frame", "count=lots"}, 2, "count wants a number"},
        {{"button", "squeeze"}, 2, "button takes press, release or click"},
        {{"dance"}, 2, "unknown ctl command 'dance'"},
    };
    for (const auto& r : refused) {
        const vcamtest::ToolResult result = ctl(r.words);
        EXPECT_EQ(result.status, r.status) << r.words[0];
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    }
    // Not through ctl(), which would add --socket; the empty value also removes the variable, so
    // no socket is named at all.
    const vcamtest::ToolResult noSocket =
        vcamtest::runProgram({vcamtest::toolPath(), "ctl", "list"}, {{ovtest::wire::kSocketEnv, ""}});
    EXPECT_EQ(noSocket.status, 2);
    EXPECT_NE(noSocket.err.find("name the emulator's control socket with --socket PATH"), std::string::npos)
        << noSocket.err;
}

}  // namespace
