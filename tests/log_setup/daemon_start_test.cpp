// The daemon's executable started the way an admin would start it, without a
// bus to serve (it then ends with status 1 after its start-up): what its
// options and ORVEL_LOG_LEVEL make the log hold, that a development build
// (or a release build) says so, and what it sends to the journal when systemd runs it with its
// output going there (a stand-in of the journal's socket, root only).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_journal.h"

namespace log_test {
namespace {

// The builds of the tests have no team (ORVEL_TEAM_ID), unless configured
// with one.
const std::string kTeam = OV_DAEMON_TEAM_ID;
const std::string kBuildLine =
    kTeam.empty() ? "[DeviceHelperDaemon] This is a development build (no team: the development identifiers are "
                    "admitted, the hardened-runtime and debugger checks are skipped)"
                  : "[DeviceHelperDaemon] This is a release build for team " + kTeam;
const std::string kDebugLine = "[debug] [";
const std::string kLogFilesLine = "[DeviceHelperDaemon] Log files: ";
const std::string kCannotServe = "[DeviceHelperDaemon] Cannot serve on the bus: ";

std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class DaemonStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ov_daemon_start_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(directory_, ec);
    }

    fs::path logDir() const { return directory_ / "logs"; }

    // Replaces the calling (child) process with the daemon: its log directory
    // the test's, its bus a socket that does not exist.
    [[noreturn]] void execDaemon(const std::vector<std::string>& options, const std::vector<std::string>& env) const
    {
        std::vector<std::string> args = {OV_DAEMON_EXECUTABLE, "--log-dir", logDir().string()};
        args.insert(args.end(), options.begin(), options.end());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (directory_ / "no-bus").string()).c_str(), 1);
        ::unsetenv("ORVEL_LOG_LEVEL");
        for (const std::string& entry : env) {
            ::putenv(const_cast<char*>(entry.c_str()));
        }
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    // Runs the daemon to its end; its exit status.
    int runDaemon(const std::vector<std::string>& options, const std::vector<std::string>& env) const
    {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            execDaemon(options, env);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    fs::path directory_;
};

struct LevelCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> env;
    bool debugLines;  // the debug lines are written
    bool infoLines;  // the info lines are written
    const char* extraLine;  // a line the choice itself adds, or ""
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

const LevelCase kLevelCases[] = {
    {"Default", {}, {}, false, true, ""},
    {"Verbose", {"--verbose"}, {}, true, true, "[DeviceHelperDaemon] Log level: debug"},
    {"EnvironmentDebug", {}, {"ORVEL_LOG_LEVEL=debug"}, true, true, "[DeviceHelperDaemon] Log level: debug"},
    {"EnvironmentInfo", {}, {"ORVEL_LOG_LEVEL=info"}, false, true, ""},
    {"VerboseWinsOverWarning", {"--verbose"}, {"ORVEL_LOG_LEVEL=warning"}, true, true, ""},
    {"EnvironmentWarning", {}, {"ORVEL_LOG_LEVEL=warning"}, false, false, ""},
    {"UnknownValue",
     {},
     {"ORVEL_LOG_LEVEL=loud"},
     false,
     true,
     "[DeviceHelperDaemon] Ignoring ORVEL_LOG_LEVEL='loud' (debug, info or warning); logging at info"},
};

class DaemonLogLevelTest : public DaemonStartTest, public ::testing::WithParamInterface<LevelCase> { };

TEST_P(DaemonLogLevelTest, ChoosesTheLinesWritten)
{
    const LevelCase& c = GetParam();
    EXPECT_EQ(runDaemon(c.options, c.env), 1);
    const std::string log = readText(logDir() / "device_helper.log");
    EXPECT_TRUE(contains(log, kCannotServe)) << log;
    EXPECT_EQ(contains(log, kDebugLine), c.debugLines) << log;
    EXPECT_EQ(contains(log, kLogFilesLine), c.debugLines) << log;
    EXPECT_EQ(contains(log, "[DeviceHelperDaemon] Version: 1.1.0.2"), c.infoLines) << log;
    EXPECT_EQ(contains(log, kBuildLine), c.infoLines) << log;
    if (c.extraLine[0] != '\0') {
        EXPECT_TRUE(contains(log, c.extraLine)) << log;
    }
    // The standard error log holds the same lines.
    EXPECT_EQ(contains(readText(logDir() / "device_helper_stderr.log"), kLogFilesLine), c.debugLines);
}

INSTANTIATE_TEST_SUITE_P(Choices, DaemonLogLevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

TEST_F(DaemonStartTest, TheBuildSaysWhatItIsRightAfterItsVersion)
{
    EXPECT_EQ(runDaemon({}, {}), 1);
    std::istringstream lines(readText(logDir() / "device_helper.log"));
    std::vector<std::string> messages;
    for (std::string line; std::getline(lines, line);) {
        // "[time] [level] [thread] message"
        std::size_t at = 0;
        for (int i = 0; i < 3 && at != std::string::npos; ++i) {
            at = line.find("] ", at);
            at = at == std::string::npos ? at : at + 2;
        }
        messages.push_back(at == std::string::npos ? line : line.substr(at));
    }
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].rfind("[DeviceHelperDaemon] Starting up (pid=", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "[DeviceHelperDaemon] Version: 1.1.0.2");
    EXPECT_EQ(messages[2], kBuildLine);
}

TEST_F(DaemonStartTest, UnderSystemdItsLinesGoToTheJournalToo)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root (a mount namespace)";
    }
    FakeJournal journal;
    EXPECT_EQ(journal.runInChild(directory_ / "console", true, [&]() -> int { execDaemon({}, {}); }), 1)
        << readText(directory_ / "console");
    const std::vector<JournalEntry> entries = journal.entries();
    const std::vector<JournalEntry> build = withMessage(entries, kBuildLine);
    ASSERT_EQ(build.size(), 1u);
    EXPECT_EQ(build[0].at("PRIORITY"), "6");
    EXPECT_EQ(build[0].at("SYSLOG_IDENTIFIER"), "com.orvel.device-helper");
    std::size_t critical = 0;
    for (const JournalEntry& entry : entries) {
        if (entry.at("MESSAGE").rfind(kCannotServe, 0) == 0) {
            ++critical;
            EXPECT_EQ(entry.at("PRIORITY"), "2");
        }
    }
    EXPECT_EQ(critical, 1u);
    // Every line of the main log is an entry of the journal.
    std::istringstream lines(readText(logDir() / "device_helper.log"));
    std::size_t logLines = 0;
    for (std::string line; std::getline(lines, line);) {
        ++logLines;
    }
    EXPECT_EQ(entries.size(), logLines);
}

}  // namespace
}  // namespace log_test
