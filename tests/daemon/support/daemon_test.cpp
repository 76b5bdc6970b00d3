/*
 * Implements the fixture behind the daemon tests and two small parsers for the lines a client
 * prints. Suite set-up creates the bus and the installed client program once; without root it
 * leaves both pointers null, which the per-test set-up takes as its cue to skip. Daemons and
 * clients belong to the running test through vectors of unique_ptr, so the references handed out
 * stay valid as more processes are started. waitUntilServing polls through a client until the
 * daemon owns its bus name, and expectOrderlyStop checks the exit status and then the log.
 */
#include "daemon_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "installed_programs.h"
#include "private_system_bus.h"

namespace daemon_test {

using namespace std::chrono_literals;

ovtest::PrivateSystemBus* DaemonTest::bus_ = nullptr;
ovtest::InstalledPrograms* DaemonTest::installed_ = nullptr;
std::string DaemonTest::clientProgram_;

void DaemonTest::SetUpTestSuite()
{
    if (::geteuid() != 0) {
        return;
    }
    // The bus, like the clients, runs without the emulator's preload.
    const char* preload = std::getenv("LD_PRELOAD");
    // Copied into a string because unsetenv may invalidate the pointer getenv returned.
    const std::string saved = preload != nullptr ? preload : "";
    ::unsetenv("LD_PRELOAD");
    bus_ = new ovtest::PrivateSystemBus();
    // Restored so that daemons started later inherit the emulator; a preload that was unset or
    // empty stays unset.
    if (!saved.empty()) {
        ::setenv("LD_PRELOAD", saved.c_str(), 1);
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    installed_ = new ovtest::InstalledPrograms();
    clientProgram_ = installed_->install(OV_CLIENT_PROGRAM);
}

void DaemonTest::TearDownTestSuite()
{
    // Both pointers are null when the suite was skipped, and deleting null does nothing.
    delete installed_;
    installed_ = nullptr;
    delete bus_;
    bus_ = nullptr;
}

void DaemonTest::SetUp()
{
    if (bus_ == nullptr) {
        GTEST_SKIP() << "needs root";
    }
    // mkdtemp writes the name into this array, so it cannot be a string literal. It creates the
    // directory with mode 0700; the chmod lets other accounts enter.
    char pattern[] = "/tmp/ov_daemon_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    directory_ = pattern;
    ::chmod(pattern, 0755);
}

void DaemonTest::TearDown()
{
    clients_.clear();
    daemons_.clear();
    // Still empty when set-up skipped the test or mkdtemp failed: GoogleTest runs TearDown in both
    // cases.
    if (!directory_.empty()) {
        std::error_code ec;
        fs::remove_all(directory_, ec);
    }
    VirtualCameraTest::TearDown();
}

DaemonProcess& DaemonTest::startDaemon(DaemonProcess::Options options)
{
#ifdef OV_SANITIZER_BUILD
    if (options.traced) {
        const char* current = std::getenv("ASAN_OPTIONS");
        // Appended after the caller's own settings, since the last value of a repeated sanitizer
        // option wins: "a=1" becomes "a=1:detect_leaks=0".
        options.set.push_back(std::string("ASAN_OPTIONS=") + (current != nullptr ? std::string(current) + ":" : "") +
                              "detect_leaks=0");
        // With no crash handler of its own installed, the daemon ends by the
        // sanitizer's abort in either sanitizer build (ThreadSanitizer
        // otherwise exits with a status of its own).
        const char* tsan = std::getenv("TSAN_OPTIONS");
        options.set.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? std::string(tsan) + ":" : "") +
                              "abort_on_error=1");
    }
#endif
    if (options.console.empty()) {
        options.console = directory_ / "console";
    }
    daemons_.push_back(std::make_unique<DaemonProcess>(OV_DAEMON_EXECUTABLE, logDir(), options));
    return *daemons_.back();
}

ovtest::ChildProcess& DaemonTest::client(uid_t uid, const std::vector<std::string>& set)
{
    return clientRunning(clientProgram_, uid, set);
}

ovtest::ChildProcess& DaemonTest::clientRunning(const std::string& program, uid_t uid,
                                                const std::vector<std::string>& set)
{
    clients_.push_back(std::make_unique<ovtest::ChildProcess>(
        ovtest::ChildProcess::asAccount(uid, uid, {program, "stdin"}),
        std::vector<std::string>{"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"}, set, true));
    return *clients_.back();
}

std::string DaemonTest::installClientCopy(const std::string& subdirectory)
{
    return installed_->install(OV_CLIENT_PROGRAM, subdirectory);
}

std::optional<std::string> DaemonTest::waitUntilServing(ovtest::ChildProcess& c, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<std::string> reply = c.ask("call GetVersion", 10s);
        if (reply && reply->rfind("reply GetVersion ", 0) == 0) {
            return reply;
        }
        // Until the daemon owns its name the bus answers that nobody does.
        const bool nobody = reply && (reply->find("org.freedesktop.DBus.Error.ServiceUnknown") != std::string::npos ||
                                      reply->find("org.freedesktop.DBus.Error.NameHasNoOwner") != std::string::npos);
        // Only the two "no owner" errors are retried. Any other reply, or none within 10 s, fails
        // at once. The deadline is checked between questions, so the last one may overrun it.
        if (!nobody || std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the daemon does not answer: " << reply.value_or("(no reply)");
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

void DaemonTest::expectOrderlyStop(DaemonProcess& daemon, int signalNumber, std::chrono::milliseconds timeout)
{
    daemon.signal(signalNumber);
    const std::optional<int> status = daemon.waitExit(timeout);
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_TRUE(status) << "still running " << timeout.count() << " ms after signal " << signalNumber;
    EXPECT_EQ(*status, 0) << daemon.stderrLog();
    const std::vector<std::string> lines = linesOf(daemon.mainLog());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(messageOf(lines.back()), kExiting) << daemon.mainLog();
}

ovtest::MockPolkitAuthority& DaemonTest::polkit()
{
    return *bus_->polkit();
}

// The space put before the key keeps "got=" from matching inside "forgot=", so a key at the very
// start of the line is not found. In "reply X got=12 y=3" the match is at 7, the value starts at 7
// + 1 + 4 = 12 and ends before the space at 14.
std::string field(const std::string& line, const std::string& key)
{
    const std::size_t at = line.find(" " + key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + 1 + key.size();
    return line.substr(start, line.find(' ', start) - start);
}

std::vector<std::string> quotedStrings(const std::string& line)
{
    std::vector<std::string> strings;
    // Resumes after each closing quote, so that quote is not taken for the next opening one. An
    // unpaired quote ends the scan, and "" gives an empty string.
    for (std::size_t at = 0; (at = line.find('"', at)) != std::string::npos;) {
        const std::size_t end = line.find('"', at + 1);
        if (end == std::string::npos) {
            break;
        }
        strings.push_back(line.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return strings;
}

}  // namespace daemon_test
