// Admission over the bus with the real front: client processes whose
// executables differ in their identity note, in where they are installed, in
// their environment, in being traced and in being replaced while they run,
// against daemons with and without a team. The daemon runs in this process
// (so its log lines can be read); the clients run from copies the test
// installs.

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "device_front_wiring.h"
#include "in_process_daemon.h"
#include "installed_programs.h"
#include "platform/system_log.h"
#include "private_system_bus.h"

namespace {

using namespace std::chrono_literals;
using ovtest::ChildProcess;
namespace fs = std::filesystem;

const std::string kTeam = OV_BUS_TEST_TEAM;
const std::string kNotAuthorized = "com.orvel.DeviceHelper.Error.NotAuthorized";

// How the client is changed from a plain installed copy.
enum class Tweak {
    None,
    Preload,  // started with LD_PRELOAD set
    WritableDirectory,  // installed in a directory every account may write
    Temporary,  // run from a copy under /tmp
    Traced,  // a tracer attaches before its first call
    Replaced,  // its file is replaced on disk before its first call
};

struct AdmissionCase {
    const char* what;
    std::string program;
    std::string daemonTeam;
    Tweak tweak;
    std::string identifier;  // as the log shows it
    std::string refusal;  // empty: admitted; else the reason, or its beginning before "("
};

class BusFrontAdmissionTest : public ::testing::TestWithParam<AdmissionCase> {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() == 0) {
            bus_ = new ovtest::PrivateSystemBus();
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        }
    }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override
    {
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root";
        }
    }

    static ovtest::PrivateSystemBus* bus_;
};

ovtest::PrivateSystemBus* BusFrontAdmissionTest::bus_ = nullptr;

std::string tempCopy(const std::string& program)
{
    char pattern[] = "/tmp/ov-bus-client.XXXXXX";
    const std::string directory = mkdtemp(pattern);
    const std::string copy = directory + "/" + fs::path(program).filename().string();
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms(0755));
    return copy;
}

TEST_P(BusFrontAdmissionTest, TheClientIsAdmittedOrRefusedForItsCode)
{
    const AdmissionCase& c = GetParam();
    std::vector<std::string> lines;
    std::mutex linesMutex;
    ov::platform::SystemLogObserver log([&](std::string_view line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.emplace_back(line);
    });
    ovtest::InProcessDaemon daemon(ovtest::deviceFrontFactory(), c.daemonTeam);
    ovtest::InstalledPrograms installed;

    std::string program;
    switch (c.tweak) {
    case Tweak::WritableDirectory:
        program = installed.install(c.program, "writable", 0777);
        break;
    case Tweak::Temporary:
        program = tempCopy(c.program);
        break;
    default:
        program = installed.install(c.program);
    }
    // The first call comes once the test says so when something is to happen
    // to the client before it: the admission looks at the client when it
    // first calls.
    const bool late = c.tweak == Tweak::Traced || c.tweak == Tweak::Replaced;
    const std::vector<std::string> argv = late ? std::vector<std::string>{program, "ready", "stdin"}
                                               : std::vector<std::string>{program, "ready", "call", "GetVersion"};
    std::vector<std::string> set;
    if (c.tweak == Tweak::Preload) {
        set.push_back("LD_PRELOAD=libm.so.6");
        // An AddressSanitizer build refuses a preload ahead of its runtime.
        set.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    // The test itself may run under a preload (a sanitizer's, the emulator's):
    // the client gets none but the case's own.
    ChildProcess client(argv, {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "ASAN_OPTIONS"}, set, late);
    ASSERT_TRUE(client.readLineStartingWith("ready", 5s));

    if (c.tweak == Tweak::Traced) {
        ASSERT_EQ(ptrace(PTRACE_SEIZE, client.pid(), nullptr, nullptr), 0) << "cannot trace the client";
    } else if (c.tweak == Tweak::Replaced) {
        // A new file takes the path; the running image is the old one.
        const std::string replacement = program + ".new";
        fs::copy_file(program, replacement);
        fs::rename(replacement, program);
    }
    if (late) {
        client.writeLine("call GetVersion");
    }

    const std::optional<std::string> outcome = client.readLineStartingWith("", late ? 10s : 5s);
    ASSERT_TRUE(outcome) << c.what;
    if (c.refusal.empty()) {
        EXPECT_EQ(*outcome, "reply GetVersion \"1.1.0.2\"") << c.what;
    } else {
        EXPECT_EQ(outcome->rfind("error GetVersion " + kNotAuthorized + " \"" + c.refusal, 0), 0u)
            << c.what << ": " << *outcome;
    }

    const std::string pid = std::to_string(client.pid());
    std::lock_guard<std::mutex> lock(linesMutex);
    const std::string expectedLine =
        c.refusal.empty() ? "[DeviceHelperXpcListener] Accepting XPC connection pid=" + pid + " id=" + c.identifier
                          : "[DeviceHelperXpcListener] Rejecting XPC connection pid=" + pid + " id=" + c.identifier +
                                " reason=" + c.refusal;
    bool found = false;
    for (const std::string& line : lines) {
        found = found || line.rfind(expectedLine, 0) == 0;
    }
    EXPECT_TRUE(found) << c.what << ": no line starting with " << expectedLine;
    if (c.tweak == Tweak::Temporary) {
        fs::remove_all(fs::path(program).parent_path());
    }
}

const std::string kInvalid = "client code signature is invalid (";

INSTANTIATE_TEST_SUITE_P(
    Clients, BusFrontAdmissionTest,
    ::testing::Values(
        AdmissionCase{"the maker's client, same team", OV_CLIENT_TEAMED, kTeam, Tweak::None, "com.orvel.kit-demo", ""},
        AdmissionCase{"the project's own client, development daemon", OV_CLIENT_OWN, "", Tweak::None,
                      "com.orvel.kit-demo", ""},
        AdmissionCase{"no identity note", OV_CLIENT_UNNAMED, kTeam, Tweak::None, "(null)",
                      "client signing identifier is not allowed"},
        AdmissionCase{"development identifier, daemon with a team", OV_CLIENT_DEVELOPMENT, kTeam, Tweak::None,
                      "PhotoDesk", "client signing identifier is not allowed"},
        AdmissionCase{"development identifier, development daemon", OV_CLIENT_DEVELOPMENT, "", Tweak::None, "PhotoDesk",
                      ""},
        AdmissionCase{"another team", OV_CLIENT_OTHER_TEAM, kTeam, Tweak::None, "com.orvel.photodesk",
                      "client and helper Team IDs do not match"},
        AdmissionCase{"LD_PRELOAD, daemon with a team", OV_CLIENT_TEAMED, kTeam, Tweak::Preload, "com.orvel.kit-demo",
                      kInvalid},
        AdmissionCase{"LD_PRELOAD, development daemon", OV_CLIENT_TEAMED, "", Tweak::Preload, "com.orvel.kit-demo", ""},
        AdmissionCase{"installed in a writable directory", OV_CLIENT_TEAMED, "", Tweak::WritableDirectory,
                      "com.orvel.kit-demo", kInvalid},
        AdmissionCase{"run from /tmp", OV_CLIENT_TEAMED, "", Tweak::Temporary, "com.orvel.kit-demo", kInvalid},
        AdmissionCase{"traced, daemon with a team", OV_CLIENT_TEAMED, kTeam, Tweak::Traced, "com.orvel.kit-demo",
                      kInvalid},
        AdmissionCase{"traced, development daemon", OV_CLIENT_TEAMED, "", Tweak::Traced, "com.orvel.kit-demo", ""},
        // A package upgrade: the image the client runs is sound, only the
        // file at its path is new. Admitted, with the validity line.
        AdmissionCase{"executable replaced while running", OV_CLIENT_TEAMED, "", Tweak::Replaced, "com.orvel.kit-demo",
                      ""}),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) {
        std::string name;
        for (const char ch : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

// The daemon as a process of its own (the test host the daemon's entry point
// will follow): it serves, writes its log lines where --log says, and ends in
// order on SIGTERM, letting its clients' connections go.
TEST_F(BusFrontAdmissionTest, TheTestDaemonProcessServesAndEndsOnSigterm)
{
    ovtest::InstalledPrograms installed;
    const std::string logFile = installed.directory() + "/daemon.log";
    ChildProcess daemon({OV_BUS_TEST_DAEMON, "--team", kTeam, "--log", logFile},
                        {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"});
    ASSERT_TRUE(daemon.readLineStartingWith("ready ", 10s));

    ChildProcess client({installed.install(OV_CLIENT_TEAMED), "stdin"}, {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"},
                        {}, true);
    EXPECT_EQ(client.ask("call GetVersion", 5s), "reply GetVersion \"1.1.0.2\"");

    const auto stopping = std::chrono::steady_clock::now();
    daemon.signal(SIGTERM);
    const auto [status, output] = daemon.finish();
    EXPECT_EQ(status, 0) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    // The name went with the daemon: the client's next call finds no one.
    const std::optional<std::string> after = client.ask("call GetVersion", 10s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->rfind("error GetVersion org.freedesktop.DBus.Error.", 0), 0u) << *after;

    std::ifstream log(logFile);
    std::string line;
    bool accepted = false;
    bool invalidated = false;
    while (std::getline(log, line)) {
        accepted = accepted || line.rfind("[DeviceHelperXpcListener] Accepting XPC connection pid=", 0) == 0;
        invalidated = invalidated || line == "[DeviceHelperXpcListener] Client connection invalidated — cleaning up "
                                             "owned sessions";
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(invalidated) << "the daemon's end lets its connections go through the listener";
}

}  // namespace
