#pragma once
// GoogleTest base for tests of the daemon as a process: the test binary runs
// under the camera emulator (vcam_test_main); the suite starts a private
// system bus and installs the client program where the daemon counts it as
// the maker's code; each test gets a fresh log directory and starts the
// daemon's executable (which inherits the emulator's preload and so sees the
// emulated cameras) and client processes of its own (without the preload, as
// real clients run). Tests skip without root: the bus, the accounts of the
// clients and the daemon's own work need it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "daemon_process.h"
#include "fixture/virtual_camera_test.h"

namespace ovtest {
class InstalledPrograms;
class MockPolkitAuthority;
class PrivateSystemBus;
}  // namespace ovtest

namespace daemon_test {

// The account the clients run as.
inline constexpr uid_t kClientUid = 65534;

// The daemon's lines the tests look for.
inline const std::string kStartingUp = "[DeviceHelperDaemon] Starting up (pid=";
inline const std::string kVersionLine = "[DeviceHelperDaemon] Version: 1.1.0.2";
inline const std::string kHotplugOk = "[DeviceHelperDaemon] startHotplugMonitor: OK";
inline const std::string kHotplugFailed = "[DeviceHelperDaemon] startHotplugMonitor: FAILED";
inline const std::string kListening = "[DeviceHelperDaemon] XPC listener starting on service: com.orvel.device-helper";
inline const std::string kExiting = "[DeviceHelperDaemon] Exiting.";
inline const std::string kBreakpadReady = "✅ Breakpad initialized successfully!";
inline const std::string kDebuggerDetected = "Debugger detected, skipping Breakpad initialization on macOS to avoid "
                                             "conflicts with Xcode/lldb Mach exception handling";

class DaemonTest : public ovtest::VirtualCameraTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The test's directory (mode 0755, removed at teardown) and the log
    // directory in it, which does not exist before the first daemon starts.
    const fs::path& directory() const { return directory_; }
    fs::path logDir() const { return directory_ / "logs"; }

    // Starts the daemon on the private bus with the test's log directory;
    // what it prints before it redirects its output goes to
    // directory()/"console" unless the options say otherwise.
    // Under a sanitizer, a traced daemon runs without leak checking (the leak
    // checker stops the world with ptrace, which a traced process cannot).
    DaemonProcess& startDaemon(DaemonProcess::Options options = {});

    // A client process of `uid`, reading its commands from the test, with
    // the environment changes `set` ("NAME=value").
    ovtest::ChildProcess& client(uid_t uid = kClientUid, const std::vector<std::string>& set = {});
    // The same for `program` in place of the installed client program.
    ovtest::ChildProcess& clientRunning(const std::string& program, uid_t uid = kClientUid,
                                        const std::vector<std::string>& set = {});
    // A copy of the client program installed in a directory of its own,
    // `subdirectory` among the installed programs; its path.
    static std::string installClientCopy(const std::string& subdirectory);
    // The program the clients run.
    static const std::string& clientProgram() { return clientProgram_; }

    // Asks `c` for the daemon's version until the daemon answers (it owns
    // its name only once its start-up is through): the reply line, or
    // nothing when the daemon has not answered within `timeout`.
    static std::optional<std::string> waitUntilServing(ovtest::ChildProcess& c, std::chrono::milliseconds timeout);

    // The daemon's SIGTERM: exit status 0 within `timeout`, and the log ends
    // with the "Exiting." line.
    static void expectOrderlyStop(DaemonProcess& daemon, int signalNumber, std::chrono::milliseconds timeout);

    // polkit's authority on the suite's bus (the mock, allowing the camera
    // action); a test that changes it sets it back.
    static ovtest::MockPolkitAuthority& polkit();

private:
    static ovtest::PrivateSystemBus* bus_;
    static ovtest::InstalledPrograms* installed_;
    static std::string clientProgram_;

    fs::path directory_;
    std::vector<std::unique_ptr<ovtest::ChildProcess>> clients_;
    std::vector<std::unique_ptr<DaemonProcess>> daemons_;
};

// The value of `key` ("got=") in a line of a client, up to the next space.
std::string field(const std::string& line, const std::string& key);
// The quoted strings of a line of a client, in order (no escapes expected).
std::vector<std::string> quotedStrings(const std::string& line);

}  // namespace daemon_test
