// orvel-virtual-camera as a command: exit status, configuration, clean-up,
// signals, help.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/camera_config.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vcamtest::runProgram;
using vcamtest::toolPath;
namespace fs = std::filesystem;

// Runs the tool with a private directory as TMPDIR, so that files it leaves behind show up in
// tmpIsEmpty. Tests that put their own files there remove them before that check.
class RunnerTest : public ::testing::Test {
 protected:
  vcamtest::ToolResult run(std::vector<std::string> options, std::vector<std::string> command,
                           std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {toolPath(), "run"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    // emplace keeps an existing key, so a value passed in by the test wins over these defaults.
    env.emplace("TMPDIR", tmp_.str());
    env.emplace("ORVEL_VCAM_SOCKET", "");
    return runProgram(argv, env);
  }
  ::testing::AssertionResult tmpIsEmpty() const {
    std::string left;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) left += " " + entry.path().filename().string();
    if (left.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "left behind:" << left;
  }

  vcamtest::TempDir tmp_;
};

TEST_F(RunnerTest, ExitStatusIsTheCommandsOwn) {
  // A command that exits keeps its status, and one killed by signal n gives 128 + n, so kill -9
  // gives 137. As in a shell, 127 means the command was not found and 126 that it was found but
  // cannot be executed, here because "/" is a directory.
  const struct {
    std::vector<std::string> command;
    int status;
  } cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9},
      {{"sh", "-c", "kill -TERM $$"}, 128 + 15},
      {{"no-such-command-anywhere"}, 127},
      {{"/"}, 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.back());
    const auto result = run({"--no-camera"}, c.command);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(tmpIsEmpty()) << "temporary files left behind";
  }
}

TEST_F(RunnerTest, CommandRunsInTheTestbedWithTheSocketAndLeavesNothingBehind) {
  // The checks are chained with &&, so one failure makes the status nonzero. The testbed path is
  // known just inside the command, which prints it last so that its removal can be checked after
  // the run.
  const auto result = run({}, {"sh", "-c",
                               "test -S \"$ORVEL_VCAM_SOCKET\" && test -d \"$UMOCKDEV_DIR\" && "
                               "echo \"$LD_PRELOAD\" && cat /sys/bus/usb/devices/1-1/idVendor && "
                               "test -c /dev/bus/usb/001/002 && echo \"$UMOCKDEV_DIR\""});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  std::string preload, vendor, testbed;
  std::getline(lines, preload);
  std::getline(lines, vendor);
  std::getline(lines, testbed);
  EXPECT_NE(preload.find("libumockdev-preload.so"), std::string::npos);
  EXPECT_EQ(vendor, "04fc");
  EXPECT_FALSE(fs::exists(testbed)) << "testbed directory removed";
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(RunnerTest, ConfigurationFileAttachesItsCamerasAtStart) {
  ovtest::CameraSpec left, right;
  // The quotes in the serial test that the value survives being written to the file and parsed
  // again.
  left.serial = "LEFT \"1\"";
  right.productId = 0x5A02;
  // Without a serial the device must have no serial file at all, not an empty one.
  right.serial.reset();
  const fs::path config = tmp_.path() / "cameras.conf";
  std::ofstream(config) << ovtest::encodeCameraSpec(left, "left") << "\n" << ovtest::encodeCameraSpec(right, "right");
  const auto result =
      run({"--config", config.string()},
          {"sh", "-c", "cat /sys/bus/usb/devices/1-1/serial /sys/bus/usb/devices/1-2/idProduct; "
                       "test -e /sys/bus/usb/devices/1-2/serial || echo no-serial"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The cameras take ports 1-1 and 1-2 in file order, and sysfs shows the product ID 0x5A02 in
  // lower case without a prefix.
  EXPECT_EQ(result.out, "LEFT \"1\"\n5a02\nno-serial\n");
  fs::remove(config);
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(RunnerTest, NoCameraMeansAnEmptyBus) {
  // A missing directory and an empty one both count as 0 lines, because the error output of ls is
  // discarded.
  const auto result = run({"--no-camera"}, {"sh", "-c", "ls /sys/bus/usb/devices 2>/dev/null | wc -l"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "0\n");
}

TEST_F(RunnerTest, BadConfigurationFailsBeforeTheCommandRuns) {
  const fs::path config = tmp_.path() / "bad.conf";
  std::ofstream(config) << "[camera x]\nformat1 = vp9\n";
  // The command would create this file, so its absence proves that the command never started.
  // Status 125 sets a failure of the tool apart from the command's own.
  const fs::path marker = tmp_.path() / "ran";
  const auto result = run({"--config", config.string()}, {"touch", marker.string()});
  EXPECT_EQ(result.status, 125);
  EXPECT_NE(result.err.find("format1"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunnerTest, UsageErrorsAndHelp) {
  // No command after the separator, no separator, and an unknown subcommand.
  EXPECT_EQ(runProgram({toolPath(), "run", "--", }).status, 2);
  EXPECT_EQ(runProgram({toolPath(), "run", "true"}).status, 2);
  EXPECT_EQ(runProgram({toolPath(), "fly"}).status, 2);
  const auto help = runProgram({toolPath(), "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* mentioned : {"run", "--config", "--no-camera", "ORVEL_VCAM_SOCKET", "print-config", "Exit status"})
    EXPECT_NE(help.out.find(mentioned), std::string::npos) << mentioned;
  const auto config = runProgram({toolPath(), "print-config"});
  ASSERT_EQ(config.status, 0);
  // The printed configuration must parse back to a single camera equal to a default CameraSpec.
  const auto parsed = ovtest::parseCameraConfig(config.out);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].spec, ovtest::CameraSpec{});
}

// Uses g_spawn_async instead of run because the tool has to be signalled while it is still
// working.
TEST_F(RunnerTest, TerminatingTheEmulatorEndsTheCommandAndCleansUp) {
  const fs::path pidFile = tmp_.path() / "pid";
  const std::string tool = toolPath();
  gchar* argv[] = {const_cast<gchar*>(tool.c_str()), const_cast<gchar*>("run"), const_cast<gchar*>("--"),
                   const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), nullptr, nullptr};
  // exec lets sleep take over the shell's process ID, so the ID in the file is that of the process
  // checked at the end.
  const std::string script = "echo $$ > " + pidFile.string() + "; exec sleep 60";
  argv[5] = const_cast<gchar*>(script.c_str());
  gchar** envp = g_environ_setenv(g_get_environ(), "TMPDIR", tmp_.str().c_str(), TRUE);
  // Both calls may move the array, so the returned pointer replaces the old one.
  envp = g_environ_unsetenv(envp, "ORVEL_VCAM_SOCKET");
  GPid pid = 0;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would detach the process and waitpid could not fetch
  // its status.
  ASSERT_TRUE(g_spawn_async(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
  g_strfreev(envp);
  pid_t child = 0;
  // Waits up to 5 seconds for the command to start. The ID stays 0 while the file is missing or
  // still empty.
  for (int i = 0; i < 500 && !child; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(pidFile) >> child;
  }
  // An ID of 0 would make the later kill address this process's own group, which succeeds.
  ASSERT_GT(child, 0);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The emulator has to catch SIGTERM, clean up and exit with 128 + 15 = 143; dying from the
  // signal itself fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  // Signal 0 delivers nothing and just tests whether the process exists. A zombie still exists, so
  // the command must have been reaped as well as ended.
  EXPECT_NE(kill(child, 0), 0) << "the command is gone";
  fs::remove(pidFile);
  EXPECT_TRUE(tmpIsEmpty());
}

}  // namespace
