// What orvel-devicectl says when things go wrong around it: the camera, the
// daemon or the bus going under a stream or a call, a camera that refuses
// to open, a still that never came, and a program the daemon refuses for
// where it is installed. Each case runs the installed CLI against the
// daemon's executable on a private bus, with the emulated camera, and
// checks its status, its message and, with --json, its error object.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "cli_process.h"
#include "daemon_test.h"
#include "installed_programs.h"

namespace {

using namespace std::chrono_literals;
using daemon_test::DaemonProcess;
using nlohmann::json;
using ovtest::CliProcess;
namespace fs = std::filesystem;

const std::string kDeviceId = "04fc:5a01:VCAM0001";
constexpr uid_t kOtherUid = 65534;

// What a case may touch.
struct Scene {
    DaemonProcess& daemon;
    ovtest::VirtualCamera& vcam;
    const ovtest::CameraHandle& camera;
    const fs::path& directory;  // the test's own, mode 0755
    std::string cli;  // the installed CLI; a case may install another copy
    std::vector<std::string> environment;  // "NAME=value" for the CLI
    uid_t uid = 0;  // the account the CLI runs as
    std::unique_ptr<CliProcess> other;  // another CLI a case runs beside
};

struct ErrorCase {
    const char* name = "";
    std::vector<std::string> args = {};  // after the CLI and --json; see placed()
    // Before the CLI starts, and while it runs (once the camera streams,
    // when `whileStreaming`).
    std::function<void(Scene&)> before = nullptr;
    std::function<void(Scene&)> during = nullptr;
    bool whileStreaming = false;
    std::string message = {};  // in the CLI's standard error; see placed()
    std::string errorCode = {};  // of the --json error object; empty: none printed
    std::string ended = {};  // of a stream's --json summary; empty: none printed
    std::function<void(Scene&)> after = nullptr;
};

// GoogleTest names a case by its name.
void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

// `text` with "{dir}" as the test's directory and "{installed}" as the
// directory of the installed programs.
std::string placed(std::string text, const fs::path& directory, const std::string& installed)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", directory.string()},
                                     std::pair<std::string, std::string>{"{installed}", installed}}) {
        for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// The JSON objects the CLI printed, one per line.
std::vector<json> jsonLines(const std::string& out)
{
    std::vector<json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        json line = json::parse(out.substr(start, end - start), nullptr, false);
        if (!line.is_discarded()) {
            lines.push_back(std::move(line));
        }
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

class CliErrorTest : public daemon_test::DaemonTest, public ::testing::WithParamInterface<ErrorCase> {
protected:
    static void SetUpTestSuite()
    {
        DaemonTest::SetUpTestSuite();
        if (::geteuid() == 0) {
            installed_ = new ovtest::InstalledPrograms();
            cli_ = installed_->install(OV_DEVICECTL);
        }
    }
    static void TearDownTestSuite()
    {
        delete installed_;
        installed_ = nullptr;
        DaemonTest::TearDownTestSuite();
    }

public:
    static ovtest::InstalledPrograms* installed_;
    static std::string cli_;
};

ovtest::InstalledPrograms* CliErrorTest::installed_ = nullptr;
std::string CliErrorTest::cli_;

TEST_P(CliErrorTest, TheCliSaysWhatHappenedAndWhatToDo)
{
    const ErrorCase& c = GetParam();
    const ovtest::CameraHandle camera = addCamera();
    DaemonProcess& daemon = startDaemon();
    ASSERT_TRUE(waitUntilServing(client(), 20s)) << daemon.mainLog();
    Scene scene{daemon, vcam(), camera, directory(), cli_, {}, 0, nullptr};
    if (c.before) {
        c.before(scene);
    }

    std::vector<std::string> argv = {scene.cli, "--json"};
    for (const std::string& arg : c.args) {
        argv.push_back(placed(arg, directory(), installed_->directory()));
    }
    if (!scene.environment.empty()) {
        scene.environment.insert(scene.environment.begin(), "/usr/bin/env");
        argv.insert(argv.begin(), scene.environment.begin(), scene.environment.end());
    }
    if (scene.uid != 0) {
        argv = ovtest::ChildProcess::asAccount(scene.uid, scene.uid, argv);
        argv.front() = "/usr/bin/setpriv";  // CliProcess does not search PATH
    }
    CliProcess cli(argv);
    if (c.whileStreaming && !ovtest::waitUntil([&] { return vcam().frameLog(camera.name).size() >= 5; }, 20s)) {
        const CliProcess::Result r = cli.finish(5s);
        FAIL() << "the camera did not stream; the CLI: status " << r.status << ", " << r.err << r.out;
    }
    if (c.during) {
        c.during(scene);
    }
    const CliProcess::Result r = cli.finish(60s);
    if (c.after) {
        c.after(scene);
    }

    EXPECT_EQ(r.status, 1) << r.err;
    const std::string message = placed(c.message, directory(), installed_->directory());
    EXPECT_NE(r.err.find("orvel-devicectl: " + message), std::string::npos)
        << "wanted: " << message << "\ngot: " << r.err;
    const std::vector<json> objects = jsonLines(r.out);
    if (!c.errorCode.empty()) {
        ASSERT_FALSE(objects.empty()) << r.out;
        EXPECT_EQ(objects.back().value("error", ""), c.errorCode) << r.out;
    }
    if (!c.ended.empty()) {
        ASSERT_FALSE(objects.empty()) << r.out;
        EXPECT_EQ(objects.back().value("ended", ""), c.ended) << r.out;
    }
    // This platform's words only.
    for (const char* foreign : {"signature", "signing", "XPC", "Team ID"}) {
        EXPECT_EQ(r.err.find(foreign), std::string::npos) << r.err;
    }
}

void stallControl13(Scene& s)
{
    ovtest::ControlMatch match;
    match.request = 0x81;  // GET_CUR
    match.unit = 1;
    match.selector = 13;
    s.vcam.setFault(s.camera.name, ovtest::Fault::stallControl(0ms, match));  // held until cleared
}

void killDaemonOnceTheControlIsHeld(Scene& s)
{
    ASSERT_TRUE(ovtest::waitUntil([&] { return s.vcam.stats(s.camera.name).controlsHeld >= 1; }, 20s));
    s.daemon.signal(SIGKILL);
    s.vcam.clearFaults(s.camera.name);
}

void makeStillsDirectory(Scene& s)
{
    fs::create_directory(s.directory / "stills");
    ::chmod((s.directory / "stills").c_str(), 0755);
}

// A still once the stream runs: the camera sends it, the daemon cannot save it.
void sendStill(Scene& s)
{
    s.vcam.requestStill(s.camera.name);
}

// Another CLI streams the camera, so holds its lease once it is opened.
void holdTheCamera(Scene& s)
{
    s.other = std::make_unique<CliProcess>(std::vector<std::string>{s.cli, "stream", "--seconds", "60"});
    ASSERT_TRUE(ovtest::waitUntil(
        [&] {
            const CliProcess::Result r = CliProcess::run({s.cli, "--json", "lease", "query"});
            const json lease = json::parse(r.out, nullptr, false);
            return lease.is_object() && lease.value("state", "") == "opened";
        },
        20s, 20ms));
}

const ErrorCase kCases[] = {
    // A stream that ends under the CLI.
    {.name = "CameraUnpluggedMidStream",
     .args = {"stream", "--seconds", "60"},
     .during = [](Scene& s) { s.vcam.remove(s.camera.name); },
     .whileStreaming = true,
     .message = "camera gone: " + kDeviceId + " left or was closed while streaming",
     .ended = "camera gone"},
    {.name = "DaemonKilledMidStream",
     .args = {"stream", "--seconds", "60"},
     .during = [](Scene& s) { s.daemon.signal(SIGKILL); },
     .whileStreaming = true,
     .message =
         "daemon gone: the daemon went away while streaming " + kDeviceId + " (it may have crashed or been restarted)",
     .ended = "daemon gone"},
    // A call that gets no answer, or a refusal.
    {.name = "NoBus",
     .args = {"version"},
     .before = [](Scene& s) { s.environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus_socket"); },
     .message = "the system bus cannot be reached (",
     .errorCode = "bus unavailable"},
    {.name = "OpenRefusedByTheCamera",
     .args = {"stream", "--seconds", "1"},
     .before = [](Scene& s) { s.vcam.setFault(s.camera.name, ovtest::Fault::refuseClaim()); },
     .message = "the daemon could not open camera " + kDeviceId + ": see the daemon's log",
     .errorCode = "request failed"},
    {.name = "DaemonStopped",
     .args = {"version"},
     .before = [](Scene& s) { s.daemon.signal(SIGSTOP); },
     .message = "timeout: the daemon did not answer within 10 s (it may be stopped",
     .errorCode = "timeout",
     .after = [](Scene& s) { s.daemon.signal(SIGCONT); }},
    {.name = "DaemonGoneMidCall",
     .args = {"ctrl", "get", "1", "13", "--len", "5"},
     .before = stallControl13,
     .during = killDaemonOnceTheControlIsHeld,
     .message = "the daemon went away (it may have crashed or been restarted)",
     .errorCode = "daemon gone"},
    // A still that never came.
    {.name = "StillTheCameraNeverSent",
     .args = {"still", "--dir", "{dir}", "--timeout", "2"},
     .message = "no still image was saved within 2 s: either the camera sent none (press its still button) or the "
                "daemon could not write into {dir} (see the daemon's log)"},
    {.name = "StillIntoADirectoryThatCannotBeMade",
     .args = {"still", "--dir", "{dir}/missing/stills", "--timeout", "3"},
     .during = sendStill,
     .whileStreaming = true,
     .message = "no still image was saved within 3 s: the daemon could not write into {dir}/missing/stills: it is "
                "not a directory, and could not be made one"},
    {.name = "StillIntoADirectoryTheUserMayNotWrite",
     .args = {"still", "--dir", "{dir}/stills", "--timeout", "3"},
     .before =
         [](Scene& s) {
             makeStillsDirectory(s);
             s.uid = kOtherUid;
         },
     .during = sendStill,
     .whileStreaming = true,
     .message = "no still image was saved within 3 s: the daemon could not write into {dir}/stills: this user may "
                "not write there"},
    // The camera in use by another client: named once by its device id,
    // with the lease's key beside it.
    {.name = "LeaseHeldByAnotherClient",
     .args = {"stream", "--seconds", "1"},
     .before = holdTheCamera,
     .message = "lease busy: camera " + kDeviceId +
                " (device key 1276:23041:VCAM0001) is in use by another client "
                "(opened): close that client or wait until it releases the camera",
     .errorCode = "lease busy",
     .after = [](Scene& s) { s.other->signal(SIGINT); }},
    // Where the program is installed.
    {.name = "InstalledUnderAWritableDirectory",
     .args = {"version"},
     .before = [](Scene& s) { s.cli = CliErrorTest::installed_->install(OV_DEVICECTL, "writable", 0777); },
     .message = "the daemon refused this program: the directory {installed}/writable above its executable is "
                "writable by others (mode 0777): install it where only root may write",
     .errorCode = "not admitted"},
    {.name = "InstalledUnderAGroupWritableDirectory",
     .args = {"version"},
     .before = [](Scene& s) { s.cli = CliErrorTest::installed_->install(OV_DEVICECTL, "shared", 0775); },
     .message = "the daemon refused this program: the directory {installed}/shared above its executable is writable "
                "by its group (mode 0775)",
     .errorCode = "not admitted"},
    {.name = "ExecutableOfAnotherAccount",
     .args = {"version"},
     .before =
         [](Scene& s) {
             s.cli = CliErrorTest::installed_->install(OV_DEVICECTL, "owned", 0755);
             ASSERT_EQ(::chown(s.cli.c_str(), kOtherUid, kOtherUid), 0);
         },
     .message = "the daemon refused this program: its executable {installed}/owned/orvel-devicectl belongs to uid "
                "65534, not to root",
     .errorCode = "not admitted"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliErrorTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
