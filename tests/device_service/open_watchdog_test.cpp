// An open pipeline that hangs ends the process: the camera holds every
// standard descriptor request, so the search for it never finishes in time,
// and the open watchdog logs its critical line and exits with status 1. The
// open runs in a child process (open_watchdog_helper) under the same
// emulator.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Runs `argv` with this process's environment (the emulator's preload and
// sockets included); returns its wait status, or kills it after `timeout`.
int runChild(const std::vector<std::string>& argv, std::chrono::seconds timeout, bool& timedOut)
{
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return -1;
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    timedOut = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return status;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class OpenWatchdogTest : public ovtest::VirtualCameraTest {};

TEST_F(OpenWatchdogTest, AHangingOpenEndsTheProcessWithStatusOneAfterTheCriticalLine)
{
    ovtest::CameraSpec spec;
    spec.serial = "HANG1";
    const auto cam = addCamera(spec);
    ovtest::ControlMatch getDescriptor;
    getDescriptor.request = 0x06;
    vcam().setFault(cam.name, ovtest::Fault::stallControl(0ms, getDescriptor));  // held until cleared

    const std::filesystem::path logFile =
        std::filesystem::temp_directory_path() / ("open_watchdog_" + std::to_string(getpid()) + ".log");
    const auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    const int status =
        runChild({OV_OPEN_WATCHDOG_HELPER, logFile.string(), "0x04fc", "0x5a01", "HANG1"}, 60s, timedOut);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    vcam().clearFaults(cam.name);
    const std::string log = readFile(logFile);
    std::filesystem::remove(logFile);

    ASSERT_FALSE(timedOut) << log;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << log;
    EXPECT_EQ(WEXITSTATUS(status), 1) << log;
    EXPECT_GE(seconds, 11.5);
    EXPECT_THAT(log, testing::HasSubstr("[critical] [openDevice] open pipeline timed out after 12s for "
                                        "04fc:5a01:HANG1; terminating wedged helper for launchd recovery\n"));
    EXPECT_THAT(log, testing::HasSubstr("[info] [openDevice] vid=0x04fc pid=0x5a01 serial='HANG1'"));
}

}  // namespace
