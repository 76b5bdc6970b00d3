// The daemon's log set-up, run in a forked child per scenario: it redirects
// descriptors 1 and 2 and installs the process-wide default logger, so the
// test process itself stays untouched and inspects the files afterwards.

#include "app/process/device_daemon/log_setup.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace fs = std::filesystem;
using device_daemon::setupLogging;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

void writeFile(const fs::path& path, const std::string& text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const fs::path& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
        return 0;
    }
    return st.st_mode & 07777;
}

// Runs `body` in a forked child whose standard output and error are first sent
// to `origOut` and `origErr` (the "original" descriptors the set-up replaces).
// Returns the child's exit status (the value `body` returned), or -1 when it
// did not exit normally. Only async-safe work happens in the parent.
struct ChildResult {
    pid_t pid = -1;
    int exitStatus = -1;
};

ChildResult runInChild(const fs::path& origOut, const fs::path& origErr, mode_t umaskValue,
                       const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(origOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(origErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(90);
        }
        ::close(out);
        ::close(err);
        ::umask(umaskValue);
        int status = 91;
        try {
            status = body();
        } catch (...) {
            status = 92;
        }
        ::_exit(status);
    }
    ChildResult result;
    result.pid = pid;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

class LogSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ov_log_setup_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);  // reachable by the unprivileged child
        logDir_ = base_ / "logs";
        origOut_ = base_ / "orig_stdout";
        origErr_ = base_ / "orig_stderr";
    }
    void TearDown() override
    {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(base_, ec)) {
            if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        fs::remove_all(base_, ec);
    }

    ChildResult run(const std::function<int()>& body, mode_t umaskValue = 022)
    {
        return runInChild(origOut_, origErr_, umaskValue, body);
    }

    fs::path base_;
    fs::path logDir_;
    fs::path origOut_;
    fs::path origErr_;
};

// --- fresh directory: modes, first lines, both destinations, local time -----

class LogSetupFreshTest : public LogSetupTest, public ::testing::WithParamInterface<mode_t> { };

TEST_P(LogSetupFreshTest, CreatesDirectoryFilesAndLogsEveryLineTwice)
{
    const ChildResult child = run(
        [&] {
            // Eleven hours east of UTC, so a timestamp written in UTC would show.
            ::setenv("TZ", "OVT-11", 1);
            ::tzset();
            setupLogging(logDir_);
            spdlog::info("[test] info line {}", 1);
            spdlog::warn("[test] warn line {}", 2);
            spdlog::error("[test] error line {}", 3);
            spdlog::debug("[test] debug line {}", 4);
            std::printf("raw-stdout-without-newline");
            std::fprintf(stderr, "raw-stderr-without-newline");
            // _exit skips every stdio flush: only unbuffered output reaches the files.
            return 0;
        },
        GetParam());
    ASSERT_EQ(child.exitStatus, 0);

    EXPECT_EQ(modeOf(logDir_), 0755);
    EXPECT_EQ(modeOf(logDir_ / "crash_dumps"), 0755);
    for (const char* name : {"device_helper.log", "device_helper_stdout.log", "device_helper_stderr.log"}) {
        EXPECT_EQ(modeOf(logDir_ / name), 0644) << name;
    }
    EXPECT_FALSE(fs::exists(logDir_ / ".crash_marker"));

    const std::string mainLog = readFile(logDir_ / "device_helper.log");
    const std::string stderrLog = readFile(logDir_ / "device_helper_stderr.log");
    const std::vector<std::string> mainLines = lines(mainLog);
    ASSERT_GE(mainLines.size(), 6u) << mainLog;

    const std::string stamp = R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}\] )";
    const std::regex startLine(stamp + R"(\[info\] \[\d+\] \[DeviceHelperDaemon\] Starting up \(pid=)" +
                               std::to_string(child.pid) + R"(\))");
    const std::regex versionLine(stamp + R"(\[info\] \[\d+\] \[DeviceHelperDaemon\] Version: 1\.1\.0\.2)");
    // The test builds have no team (ORVEL_TEAM_ID) unless configured with one.
    const std::regex buildLine(stamp +
                               R"(\[info\] \[\d+\] \[DeviceHelperDaemon\] This is a )"
                               R"((development build \(no team: the development identifiers are admitted, the )"
                               R"(hardened-runtime and debugger checks are skipped\)|release build for team [\w.-]+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(mainLines[0], match, startLine)) << mainLines[0];
    EXPECT_TRUE(std::regex_match(mainLines[1], versionLine)) << mainLines[1];
    EXPECT_STREQ(device_daemon::kDeviceHelperVersion, "1.1.0.2");

    // The timestamp is local time (UTC+11 in the child).
    std::tm tm{};
    ASSERT_NE(::strptime(match[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    const std::time_t loggedAsUtc = ::timegm(&tm);
    const double offsetFromNow = std::difftime(loggedAsUtc - 11 * 3600, std::time(nullptr));
    EXPECT_LT(std::abs(offsetFromNow), 300.0) << match[1];

    const std::vector<std::regex> expected = {
        startLine,
        versionLine,
        buildLine,
        std::regex(stamp + R"(\[info\] \[\d+\] \[test\] info line 1)"),
        std::regex(stamp + R"(\[warning\] \[\d+\] \[test\] warn line 2)"),
        std::regex(stamp + R"(\[error\] \[\d+\] \[test\] error line 3)"),
    };
    const std::vector<std::string> stderrLines = lines(stderrLog);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_LT(i, mainLines.size());
        EXPECT_TRUE(std::regex_match(mainLines[i], expected[i])) << "main log line " << i << ": " << mainLines[i];
        ASSERT_LT(i, stderrLines.size());
        EXPECT_TRUE(std::regex_match(stderrLines[i], expected[i])) << "stderr log line " << i << ": " << stderrLines[i];
    }
    EXPECT_EQ(mainLines.size(), expected.size()) << "debug lines are below the level";
    EXPECT_EQ(stderrLog.find("debug line"), std::string::npos);
    EXPECT_EQ(stderrLog.find('\x1b'), std::string::npos) << "no colour codes when standard error is a file";

    EXPECT_EQ(readFile(logDir_ / "device_helper_stdout.log"), "raw-stdout-without-newline");
    EXPECT_NE(stderrLog.find("raw-stderr-without-newline"), std::string::npos);
    EXPECT_EQ(readFile(origOut_), "");
    EXPECT_EQ(readFile(origErr_), "");
}

INSTANTIATE_TEST_SUITE_P(Umask, LogSetupFreshTest, ::testing::Values(mode_t{022}, mode_t{077}), [](const auto& info) {
    return "umask0" + std::to_string(info.param / 8) + std::to_string(info.param % 8);
});

// --- an existing directory is repaired, its logs kept ----------------------

TEST_F(LogSetupTest, ExistingDirectoryGetsItsModesBackAndKeepsItsLogs)
{
    ASSERT_EQ(::mkdir(logDir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((logDir_ / "crash_dumps").c_str(), 0700), 0);
    writeFile(logDir_ / "device_helper.log", "earlier run\n", 0600);
    writeFile(logDir_ / "device_helper_stdout.log", "earlier stdout\n", 0600);
    writeFile(logDir_ / ".crash_marker", "crashed", 0600);

    const ChildResult child = run([&] {
        setupLogging(logDir_);
        return 0;
    });
    ASSERT_EQ(child.exitStatus, 0);

    EXPECT_EQ(modeOf(logDir_), 0755);
    EXPECT_EQ(modeOf(logDir_ / "crash_dumps"), 0755);
    EXPECT_EQ(modeOf(logDir_ / "device_helper.log"), 0644);
    EXPECT_EQ(modeOf(logDir_ / "device_helper_stdout.log"), 0644);
    EXPECT_EQ(modeOf(logDir_ / ".crash_marker"), 0644);
    EXPECT_EQ(readFile(logDir_ / ".crash_marker"), "crashed");
    EXPECT_EQ(readFile(logDir_ / "device_helper_stdout.log"), "earlier stdout\n");

    // No rotation at open: the earlier content stays in place, the new lines follow.
    const std::vector<std::string> mainLines = lines(readFile(logDir_ / "device_helper.log"));
    ASSERT_EQ(mainLines.size(), 4u);
    EXPECT_EQ(mainLines[0], "earlier run");
    EXPECT_NE(mainLines[1].find("[DeviceHelperDaemon] Starting up (pid="), std::string::npos);
    EXPECT_NE(mainLines[3].find("[DeviceHelperDaemon] This is a "), std::string::npos);
    EXPECT_FALSE(fs::exists(logDir_ / "device_helper.1.log"));
}

// --- earlier crash dumps ----------------------------------------------------

TEST_F(LogSetupTest, OnlyRegularDumpFilesBecomeReadable)
{
    const fs::path dumps = logDir_ / "crash_dumps";
    const fs::path outside = base_ / "outside";
    ASSERT_TRUE(fs::create_directories(dumps));
    ASSERT_TRUE(fs::create_directories(outside));
    writeFile(outside / "target.dmp", "not ours", 0600);

    struct Entry {
        const char* name;
        enum Kind { kFile, kDirectory, kSymlink, kDanglingSymlink, kFifo } kind;
        mode_t expectedMode;  // of the entry itself (lstat); for links, of their target
    };
    const std::vector<Entry> entries = {
        {"a.dmp", Entry::kFile, 0644},  // shortest name that counts
        {"2024-01-01_crash.dmp", Entry::kFile, 0644},
        {".dmp", Entry::kFile, 0600},  // the suffix alone is no dump name
        {"a.dmpx", Entry::kFile, 0600},
        {"a.DMP", Entry::kFile, 0600},
        {"x.dmp", Entry::kDirectory, 0700},
        {"link.dmp", Entry::kSymlink, 0600},  // its target outside stays as it is
        {"dangling.dmp", Entry::kDanglingSymlink, 0},
        {"pipe.dmp", Entry::kFifo, 0600},  // neither changed nor blocking the walk
    };
    for (const Entry& e : entries) {
        const fs::path p = dumps / e.name;
        switch (e.kind) {
        case Entry::kFile:
            writeFile(p, "dump", 0600);
            break;
        case Entry::kDirectory:
            ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
            break;
        case Entry::kSymlink:
            fs::create_symlink(outside / "target.dmp", p);
            break;
        case Entry::kDanglingSymlink:
            fs::create_symlink(outside / "missing.dmp", p);
            break;
        case Entry::kFifo:
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
            ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
            break;
        }
    }

    const ChildResult child = run([&] {
        setupLogging(logDir_);
        return 0;
    });
    ASSERT_EQ(child.exitStatus, 0);

    for (const Entry& e : entries) {
        const fs::path p = dumps / e.name;
        switch (e.kind) {
        case Entry::kSymlink:
            EXPECT_TRUE(fs::is_symlink(p));
            EXPECT_EQ(modeOf(outside / "target.dmp"), e.expectedMode) << e.name;
            break;
        case Entry::kDanglingSymlink:
            EXPECT_TRUE(fs::is_symlink(p));
            EXPECT_FALSE(fs::exists(outside / "missing.dmp")) << "nothing is created through a link";
            break;
        default:
            EXPECT_EQ(modeOf(p), e.expectedMode) << e.name;
        }
    }
    EXPECT_EQ(readFile(dumps / "a.dmp"), "dump") << "nothing is deleted or rewritten";
}

// --- rotation ---------------------------------------------------------------

TEST_F(LogSetupTest, MainLogRotatesAtTenMebibytesKeepingThreeFiles)
{
    // 64 KiB messages: about 160 of them fill one file, 700 rotate four times,
    // so the oldest file (with the start-up lines) has been dropped.
    constexpr int kMessages = 700;
    const ChildResult child = run([&] {
        setupLogging(logDir_);
        // Keep the console copy out of the way; only the main log matters here.
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull < 0 || ::dup2(devNull, 2) < 0) {
            return 10;
        }
        const std::string filler(64 * 1024, 'x');
        for (int i = 0; i < kMessages; ++i) {
            spdlog::info("[test] seq={:06d} {}", i, filler);
        }
        return 0;
    });
    ASSERT_EQ(child.exitStatus, 0);

    // spdlog names the rotated files device_helper.1.log (newest) .. .3.log (oldest).
    const std::vector<fs::path> files = {logDir_ / "device_helper.3.log", logDir_ / "device_helper.2.log",
                                         logDir_ / "device_helper.1.log", logDir_ / "device_helper.log"};
    EXPECT_FALSE(fs::exists(logDir_ / "device_helper.4.log"));
    EXPECT_FALSE(fs::exists(logDir_ / "device_helper.0.log"));

    // std::regex recurses per character, so only the head of each 64 KiB line
    // goes through it.
    const std::regex seqHead(R"(^\[[^\]]+\] \[info\] \[\d+\] \[test\] seq=(\d{6}) )");
    const std::string filler(64 * 1024, 'x');
    int previous = -1;
    for (const fs::path& file : files) {
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_LE(fs::file_size(file), device_daemon::kMainLogMaxBytes) << file;
        const std::string text = readFile(file);
        EXPECT_EQ(text.find("Starting up"), std::string::npos) << "the oldest lines are gone: " << file;
        const std::vector<std::string> fileLines = lines(text);
        ASSERT_FALSE(fileLines.empty()) << file;
        for (const std::string& line : fileLines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, seqHead)) << file << ": " << line.substr(0, 80);
            ASSERT_EQ(line.substr(m.length(0)), filler) << file;
            const int seq = std::stoi(m[1].str());
            ASSERT_EQ(seq, previous < 0 ? seq : previous + 1) << file << ": lines stay in order across files";
            previous = seq;
        }
        // Every rotated file was filled to within one message of the limit.
        if (file != files.back()) {
            EXPECT_GT(fs::file_size(file), device_daemon::kMainLogMaxBytes - 66 * 1024) << file;
        }
    }
    EXPECT_EQ(previous, kMessages - 1);
}

// --- failures ---------------------------------------------------------------

struct UnwritableCase {
    const char* name;
    bool underRegularFile;  // otherwise: an existing read-only directory
};

class LogSetupUnwritableTest : public LogSetupTest, public ::testing::WithParamInterface<UnwritableCase> { };

TEST_P(LogSetupUnwritableTest, DaemonKeepsRunningAndSaysSoOnTheOriginalStderr)
{
    fs::path dir;
    std::string reason;
    if (GetParam().underRegularFile) {
        writeFile(base_ / "plain_file", "", 0644);
        dir = base_ / "plain_file" / "logs";
        reason = std::strerror(ENOTDIR);
    } else {
        ASSERT_EQ(::mkdir(logDir_.c_str(), 0555), 0);
        ASSERT_EQ(::chmod(logDir_.c_str(), 0555), 0);
        dir = logDir_;
        reason = std::strerror(EACCES);
    }
    const bool dropPrivileges = !GetParam().underRegularFile && ::geteuid() == 0;

    const ChildResult child = run([&] {
        if (dropPrivileges) {
            // Root writes anywhere; a read-only directory stops only other users.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                return 11;
            }
        }
        setupLogging(dir);
        spdlog::info("[test] still logging after the failed set-up");
        return 0;
    });
    ASSERT_EQ(child.exitStatus, 0);

    const std::string err = readFile(origErr_);
    const std::string stdoutLog = (dir / "device_helper_stdout.log").string();
    const std::string stderrLog = (dir / "device_helper_stderr.log").string();
    const std::string mainLog = (dir / "device_helper.log").string();
    EXPECT_NE(err.find("[DeviceHelperDaemon] Cannot open " + stdoutLog + " for fd 1: " + reason + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[DeviceHelperDaemon] Cannot open " + stderrLog + " for fd 2: " + reason + "\n"),
              std::string::npos)
        << err;
    const std::regex sinkFailure(R"(\[DeviceHelperDaemon\] Cannot open log file )" +
                                 std::regex_replace(mainLog, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                 R"(: [^\n]+\n)");
    EXPECT_TRUE(std::regex_search(err, sinkFailure)) << err;
    // The console sink still carries every line to the original standard error.
    EXPECT_NE(err.find("[DeviceHelperDaemon] Starting up (pid=" + std::to_string(child.pid) + ")"), std::string::npos);
    EXPECT_NE(err.find("[DeviceHelperDaemon] Version: 1.1.0.2"), std::string::npos);
    EXPECT_NE(err.find("[test] still logging after the failed set-up"), std::string::npos);
    EXPECT_FALSE(fs::exists(mainLog));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogSetupUnwritableTest,
                         ::testing::Values(UnwritableCase{"PathUnderRegularFile", true},
                                           UnwritableCase{"ReadOnlyDirectory", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSetupTest, MainLogThatCannotOpenIsReportedOnTheRedirectedStderr)
{
    // The directory and the two stream logs work; only the main log is blocked
    // (a directory stands where the file should be).
    ASSERT_TRUE(fs::create_directories(logDir_ / "device_helper.log"));

    const ChildResult child = run([&] {
        setupLogging(logDir_);
        spdlog::warn("[test] console only");
        return 0;
    });
    ASSERT_EQ(child.exitStatus, 0);

    EXPECT_EQ(readFile(origErr_), "") << "the standard error in force is the stderr log";
    const std::string stderrLog = readFile(logDir_ / "device_helper_stderr.log");
    const std::vector<std::string> errLines = lines(stderrLog);
    ASSERT_GE(errLines.size(), 5u) << stderrLog;
    EXPECT_EQ(errLines[0].rfind(
                  "[DeviceHelperDaemon] Cannot open log file " + (logDir_ / "device_helper.log").string() + ": ", 0),
              0u)
        << errLines[0];
    EXPECT_NE(errLines[1].find("[DeviceHelperDaemon] Starting up (pid="), std::string::npos);
    EXPECT_NE(errLines[2].find("[DeviceHelperDaemon] Version: 1.1.0.2"), std::string::npos);
    EXPECT_NE(errLines[3].find("[DeviceHelperDaemon] This is a "), std::string::npos);
    EXPECT_NE(errLines[4].find("[warning]"), std::string::npos);
    EXPECT_NE(errLines[4].find("[test] console only"), std::string::npos);
}

// --- RedirectFdToFile -------------------------------------------------------

TEST_F(LogSetupTest, RedirectFailureLeavesTheDescriptorAndSaysWhy)
{
    const fs::path missing = base_ / "no_such_dir" / "out.log";
    const ChildResult child = run([&] {
        if (device_daemon::RedirectFdToFile(1, missing.c_str())) {
            return 20;
        }
        std::printf("still the original stdout\n");
        std::fflush(stdout);
        return 0;
    });
    ASSERT_EQ(child.exitStatus, 0);
    EXPECT_EQ(readFile(origErr_),
              "[DeviceHelperDaemon] Cannot open " + missing.string() + " for fd 1: " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(readFile(origOut_), "still the original stdout\n");
}

TEST_F(LogSetupTest, RedirectOntoAClosedDescriptorKeepsItOpen)
{
    // With descriptor 1 closed the file opens directly as 1; it must stay open,
    // inheritable like any standard stream, and get its mode.
    const fs::path target = base_ / "out.log";
    const ChildResult child = run(
        [&] {
            if (::fcntl(0, F_GETFD) < 0 && ::open("/dev/null", O_RDONLY) != 0) {
                return 25;
            }
            ::close(1);
            if (!device_daemon::RedirectFdToFile(1, target.c_str())) {
                return 21;
            }
            const int flags = ::fcntl(1, F_GETFD);
            if (flags < 0) {
                return 22;
            }
            if ((flags & FD_CLOEXEC) != 0) {
                return 23;
            }
            const char text[] = "written through fd 1\n";
            return ::write(1, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1) ? 0 : 24;
        },
        077);
    ASSERT_EQ(child.exitStatus, 0);
    EXPECT_EQ(readFile(target), "written through fd 1\n");
    EXPECT_EQ(modeOf(target), 0644);
}

}  // namespace
