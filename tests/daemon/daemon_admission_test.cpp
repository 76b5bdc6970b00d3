// Admission of a client whose executable was replaced on disk while it runs,
// as a package upgrade does: the image it runs is still valid, only the file
// at its path has changed, so the daemon admits it and says so in its log.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon_test.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

using DaemonUpgradedClientTest = DaemonTest;

TEST_F(DaemonUpgradedClientTest, AClientWhoseExecutableWasReplacedWhileItRunsIsAdmitted)
{
    const std::string program = installClientCopy("upgraded");
    DaemonProcess& daemon = startDaemon();
    ASSERT_TRUE(waitUntilServing(client(), 20s));

    ovtest::ChildProcess& upgraded = clientRunning(program);
    const std::optional<std::string> ready = upgraded.ask("ready", 10s);
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(nothing)");
    // A package upgrade's way: the new file is renamed over the old one,
    // which the client still runs.
    const std::string next = program + ".new";
    fs::copy_file(clientProgram(), next);
    ASSERT_EQ(::chmod(next.c_str(), 0755), 0);
    ASSERT_EQ(::rename(next.c_str(), program.c_str()), 0);

    EXPECT_EQ(upgraded.ask("call GetVersion", 10s), "reply GetVersion \"1.1.0.2\"");
    const std::string line = "[DeviceHelperXpcListener] SecCodeCheckValidity returned " + std::to_string(ESTALE) +
                             " for pid=" + std::to_string(upgraded.pid()) + ";";
    EXPECT_NE(daemon.stderrLog().find(line), std::string::npos) << daemon.stderrLog();
}

}  // namespace
}  // namespace daemon_test
