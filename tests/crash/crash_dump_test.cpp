// Crashes for real: the crasher sets up crash reporting with the daemon's
// settings and callback, then crashes (or asks for a dump) in a function with
// a known name while two more threads wait. Each dump must open in lldb with
// the crashing thread's backtrace naming that function and every thread
// present; the crash marker must describe the dump; both must be readable by
// everyone although the process runs with umask 077. Where the stack walker
// from the npm registry is installed, it must read the same crash.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_test_support.h"

namespace crash_test {
namespace {

struct CrashCase {
    const char* name;
    const char* action;
    int deathSignal;  // 0: the process exits with status 0
    std::size_t dumps;  // a terminate writes its own dump, then abort() writes another
    const char* function;  // the crashing (or requesting) function every dump's backtrace names
    const char* stopReason;  // lldb's stop reason of the crashing thread, "" for a requested dump
    const char* walkerReason;  // the stack walker's crash reason
    std::size_t threads;  // threads in the dump
    const char* stderrLine;  // a line the crash library prints, or ""
};

const CrashCase kCrashCases[] = {
    {"SegvOnWorkerThread", "segv-worker", SIGSEGV, 1, "crasher_write_to_unmapped", "signal SIGSEGV", "SIGSEGV", 4, ""},
    {"Abort", "abort", SIGABRT, 1, "crasher_abort", "signal SIGABRT", "SIGABRT", 3, ""},
    {"UncaughtException", "terminate", SIGABRT, 2, "crasher_throw_uncaught", "", "", 3,
     "=== C++异常处理器: std::terminate被调用 ==="},
    {"Unexpected", "unexpected", SIGABRT, 3, "crasher_call_unexpected", "", "", 3,
     "=== C++异常处理器: std::unexpected被调用 ==="},
    {"RequestedDump", "request", 0, 1, "crasher_request_dump", "", "DUMP_REQUESTED", 3, ""},
};

// ThreadSanitizer's runtime runs a thread of its own beside the program's
// (from the program's first thread on): a dump holds it too.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kRuntimeThreads = 1;
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif

void PrintTo(const CrashCase& c, std::ostream* os)
{
    *os << c.name;
}

class CrashDumpTest : public ::testing::TestWithParam<CrashCase> {
protected:
    TempDir temp_;
    fs::path logDir_ = temp_.path() / "logs";
    fs::path dumpDir_ = logDir_ / "crash_dumps";
    fs::path marker_ = logDir_ / ".crash_marker";

    ChildResult crash(const CrashCase& c)
    {
        ChildOptions options;
        options.args = {crasherPath(), "--log-dir", logDir_.string(), c.action};
        // Files are created owner-only: what makes them readable by everyone
        // is the daemon's crash callback.
        options.umask = 077;
        return runProgram(options);
    }
};

TEST_P(CrashDumpTest, LeavesADumpThatDebuggersReadAndAMarker)
{
    const CrashCase& c = GetParam();
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    const ChildResult result = crash(c);

    if (c.deathSignal != 0) {
        EXPECT_FALSE(result.exited) << "exit " << result.exitCode << "\n" << result.err;
        EXPECT_EQ(result.signal, c.deathSignal) << result.err;
    } else {
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
        EXPECT_NE(result.out.find("✅ Minidump文件生成成功\n📁 Dump目录: " + dumpDir_.string() + "\n"), std::string::npos)
            << result.out;
    }
    if (c.stderrLine[0] != '\0') {
        EXPECT_NE(result.err.find(std::string(c.stderrLine) + "\n"), std::string::npos) << result.err;
    }

    const std::vector<fs::path> dumps = dumpFiles(dumpDir_);
    ASSERT_EQ(dumps.size(), c.dumps) << result.out << result.err;
    static const std::regex kDumpName("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.dmp");
    for (const fs::path& dump : dumps) {
        EXPECT_TRUE(std::regex_match(dump.filename().string(), kDumpName)) << dump;
        EXPECT_EQ(modeOf(dump), 0644) << dump;
        const std::string size = std::to_string(fs::file_size(dump));
        EXPECT_NE(result.out.find("Minidump file: " + dump.string() + "\nFile size: " + size + " bytes\n"),
                  std::string::npos)
            << result.out;
    }
    EXPECT_NE(result.out.find("\n=== BREAKPAD CRASH DUMP CALLBACK ===\nDump generation: SUCCESS\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("=== END CRASH DUMP CALLBACK ===\n"), std::string::npos);

    // The marker describes the last dump written.
    ASSERT_TRUE(fs::exists(marker_));
    EXPECT_EQ(modeOf(marker_), 0644);
    const auto fields = markerFields(marker_);
    ASSERT_EQ(fields.size(), 6u) << readFile(marker_);
    const std::vector<std::string> keys = {"crash_time", "process", "pid", "dump_path", "minidump_id", "succeeded"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(fields[i].first, keys[i]);
    }
    std::tm when{};
    ASSERT_NE(::strptime(fields[0].second.c_str(), "%Y-%m-%d %H:%M:%S", &when), nullptr) << fields[0].second;
    when.tm_isdst = -1;
    const auto written = std::chrono::system_clock::from_time_t(std::mktime(&when));
    EXPECT_GE(written, before);
    EXPECT_LE(written, std::chrono::system_clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(fields[1].second, "device_daemon");
    EXPECT_EQ(fields[2].second, std::to_string(result.pid));
    EXPECT_EQ(fields[3].second, (dumpDir_ / (fields[4].second + ".dmp")).string());
    EXPECT_NE(std::find(dumps.begin(), dumps.end(), fs::path(fields[3].second)), dumps.end()) << fields[3].second;
    EXPECT_EQ(fields[5].second, "1");
    EXPECT_EQ(readFile(marker_).back(), '\n');

    for (const fs::path& dump : dumps) {
        SCOPED_TRACE(dump.string());
        const std::string lldb = lldbOutput(dump, crasherPath(), {"thread list", "bt"});
        EXPECT_EQ(lldbThreadCount(lldb), c.threads + kRuntimeThreads) << lldb;
        const std::string backtrace = lldbBacktrace(lldb);
        // lldb shows an extern "C" function of a C++ unit as "::name()".
        EXPECT_TRUE(std::regex_search(backtrace, std::regex(std::string("crash_test_crasher`(::)?") + c.function)))
            << lldb;
        if (c.stopReason[0] != '\0') {
            EXPECT_NE(backtrace.find(std::string("* thread #1, stop reason = ") + c.stopReason), std::string::npos)
                << lldb;
        }
        if (c.deathSignal == 0) {
            EXPECT_EQ(lldb.find("stop reason = signal"), std::string::npos) << lldb;
        }
    }
}

// A second, independent reader (the stack walker from the npm registry) must
// see the same crash: reason, crashing thread, its function, thread count.
TEST_P(CrashDumpTest, StackWalkerAgrees)
{
    if (!stackwalkAvailable()) {
        GTEST_SKIP() << "the npm package minidump is not installed (scripts/install-deps installs it)";
    }
    const CrashCase& c = GetParam();
    crash(c);
    const std::vector<fs::path> dumps = dumpFiles(dumpDir_);
    ASSERT_EQ(dumps.size(), c.dumps);
    for (const fs::path& dump : dumps) {
        SCOPED_TRACE(dump.string());
        const std::string walk = stackwalkOutput(dump).value_or("");
        // "Crash|REASON|ADDRESS|THREAD", then "THREAD|FRAME|MODULE|FUNCTION|FILE|LINE|OFFSET" lines.
        std::string crashLine;
        std::set<std::string> threads;
        for (const std::string& line : splitLines(walk)) {
            if (line.rfind("Crash|", 0) == 0) {
                crashLine = line;
            } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                threads.insert(line.substr(0, line.find('|')));
            }
        }
        ASSERT_FALSE(crashLine.empty()) << walk;
        if (c.walkerReason[0] != '\0') {
            EXPECT_EQ(crashLine.rfind(std::string("Crash|") + c.walkerReason, 0), 0u) << crashLine;
        }
        const std::string crashThread = crashLine.substr(crashLine.rfind('|') + 1);
        EXPECT_EQ(crashThread, "0") << crashLine;  // the crashing thread comes first, as lldb shows it
        EXPECT_EQ(threads.size(), c.threads + kRuntimeThreads) << walk;
        EXPECT_NE(walk.find(crashThread + "|"), std::string::npos);
        bool named = false;
        for (const std::string& line : splitLines(walk)) {
            named = named || (line.rfind(crashThread + "|", 0) == 0 &&
                              line.find(std::string("|crash_test_crasher|") + c.function + "|") != std::string::npos);
        }
        EXPECT_TRUE(named) << walk;
    }
}

// A process nothing may trace (not dumpable, an ordinary user) cannot be
// stopped and read by the helper: the crashing thread writes a dump of itself.
TEST(CrashDumpFallbackTest, WithoutTracePermissionTheCrashingThreadAloneIsDumped)
{
    TempDir temp;
    const fs::path logDir = temp.path() / "logs";
    fs::create_directories(logDir);
    fs::permissions(logDir, fs::perms::all);  // writable by the unprivileged crasher
    ChildOptions options;
    options.args = {"setpriv",        "--reuid=65534", "--regid=65534", "--clear-groups", crasherPath(),
                    "--not-dumpable", "--log-dir",     logDir.string(), "segv-worker"};
    const ChildResult result = runProgram(options);
    EXPECT_EQ(result.signal, SIGSEGV) << result.out << result.err;
    const std::vector<fs::path> dumps = dumpFiles(logDir / "crash_dumps");
    ASSERT_EQ(dumps.size(), 1u) << result.out << result.err;
    EXPECT_EQ(markerFields(logDir / ".crash_marker").at(5).second, "1");

    const std::string lldb = lldbOutput(dumps[0], crasherPath(), {"thread list", "bt"});
    EXPECT_EQ(lldbThreadCount(lldb), 1u) << lldb;
    EXPECT_TRUE(std::regex_search(lldbBacktrace(lldb), std::regex("crash_test_crasher`(::)?crasher_write_to_unmapped")))
        << lldb;
    EXPECT_NE(lldb.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb;
}

// A dump that cannot be written, its directory gone or the disk full (no file
// may grow past 4 KiB): the crash still ends the process by its own signal,
// promptly, and the marker says that the dump failed.
struct BrokenDumpCase {
    const char* name;
    const char* mode;  // the crasher's --break-dumps
};

class BrokenDumpTest : public ::testing::TestWithParam<BrokenDumpCase> { };

TEST_P(BrokenDumpTest, TheMarkerSaysSoAndTheHandlerDoesNotHang)
{
    TempDir temp;
    const fs::path logDir = temp.path() / "logs";
    const fs::path dumpDir = logDir / "crash_dumps";
    ChildOptions options;
    options.args = {crasherPath(), "--log-dir", logDir.string(), "--break-dumps", GetParam().mode, "segv-worker"};
    options.timeout = std::chrono::seconds(20);  // a hanging handler is killed (SIGKILL) and fails below
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result = runProgram(options);
    // Without a dump the crash goes on to the handler that was there before:
    // the default action, or a sanitizer's report and its exit status.
#ifdef OV_SANITIZER_BUILD
    // Its exit status, or SIGABRT with abort_on_error.
    EXPECT_TRUE(result.exited ? result.exitCode != 0 : result.signal == SIGABRT)
        << "exited " << result.exited << " status " << result.exitCode << " signal " << result.signal;
    EXPECT_NE(result.err.find("SEGV"), std::string::npos) << result.err;
#else
    EXPECT_EQ(result.signal, SIGSEGV) << "exited " << result.exited << " status " << result.exitCode << "\n"
                                      << result.out << result.err;
#endif
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_NE(result.out.find("\n=== BREAKPAD CRASH DUMP CALLBACK ===\nDump generation: FAILED\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("=== END CRASH DUMP CALLBACK ===\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("File size: "), std::string::npos) << result.out;

    const auto fields = markerFields(logDir / ".crash_marker");
    ASSERT_EQ(fields.size(), 6u) << readFile(logDir / ".crash_marker");
    EXPECT_EQ(fields[1].second, "device_daemon");
    EXPECT_EQ(fields[2].second, std::to_string(result.pid));
    EXPECT_EQ(fields[3].second, (dumpDir / (fields[4].second + ".dmp")).string());
    EXPECT_EQ(fields[4].second.size(), 36u) << fields[4].second;
    EXPECT_EQ(fields[5].second, "0");
    EXPECT_EQ(modeOf(logDir / ".crash_marker"), 0644);
}

INSTANTIATE_TEST_SUITE_P(Failures, BrokenDumpTest,
                         ::testing::Values(BrokenDumpCase{"DumpDirectoryGone", "no-directory"},
                                           BrokenDumpCase{"DiskFull", "disk-full"}),
                         [](const ::testing::TestParamInfo<BrokenDumpCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Crashes, CrashDumpTest, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace crash_test
