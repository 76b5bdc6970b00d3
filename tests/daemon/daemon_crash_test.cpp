// The running daemon crashes: a fault signal on one of its threads (sent from
// outside, as a wild write or a failed assertion would raise it inside)
// leaves one dump and the crash marker, both readable by everyone although
// the daemon runs with umask 077, and lldb opens the dump with the daemon's
// executable and shows every thread, the crashing one with its frames down to
// the daemon's own function. Under a tracer
// the daemon installs no handler: the crash is the tracer's, and nothing is
// written.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_test_support.h"
#include "daemon_test.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

enum class Target { MainThread, WorkerThread };

struct CrashCase {
    const char* name;
    int signal;
    Target target;
    const char* stopReason;  // lldb's, for the crashing thread
    const char* frame;  // a function of the daemon in the crashing thread's backtrace (a pattern)
};

const CrashCase kCrashCases[] = {
    {"SegvOnAWorkerThread", SIGSEGV, Target::WorkerThread, "stop reason = signal SIGSEGV",
     R"(com\.orvel\.device-helper`device_helper::HotplugWatcher::hotplugRemoveDebounceThreadFunc\()"},
    {"AbortOnTheMainThread", SIGABRT, Target::MainThread, "stop reason = signal SIGABRT",
     R"(com\.orvel\.device-helper`main[ (])"},
};

void PrintTo(const CrashCase& c, std::ostream* os)
{
    *os << c.name;
}

// The thread to crash: the main thread, or the hot-plug debounce worker
// (there from the start; its id is in its first log line).
std::optional<pid_t> pickThread(DaemonProcess& daemon, Target target)
{
    if (target == Target::MainThread) {
        return daemon.pid();
    }
    const std::string started = "[hotplug debounce] Remove debounce worker started";
    if (!daemon.waitForLog(started, 5s)) {
        return std::nullopt;
    }
    const std::optional<pid_t> worker = threadOf(daemon.mainLog(), started);
    const std::vector<pid_t> threads = daemon.threads();
    if (!worker || *worker == daemon.pid() || std::find(threads.begin(), threads.end(), *worker) == threads.end()) {
        return std::nullopt;
    }
    return worker;
}

class DaemonCrashTest : public DaemonTest, public ::testing::WithParamInterface<CrashCase> { };

TEST_P(DaemonCrashTest, LeavesADumpLldbReadsAndTheMarker)
{
    const CrashCase& c = GetParam();
    DaemonProcess::Options options;
    options.umask = 077;
    DaemonProcess& daemon = startDaemon(options);
    ASSERT_TRUE(waitUntilServing(client(), 20s));
    const std::optional<pid_t> tid = pickThread(daemon, c.target);
    ASSERT_TRUE(tid) << "no debounce worker\n" << daemon.mainLog();

    const std::vector<pid_t> threads = daemon.threads();
    daemon.signalThread(*tid, c.signal);
    const std::optional<int> status = daemon.waitExit(30s);
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(*status, 128 + c.signal) << daemon.stdoutLog();

    const fs::path dumpDir = logDir() / "crash_dumps";
    const std::vector<fs::path> dumps = crash_test::dumpFiles(dumpDir);
    ASSERT_EQ(dumps.size(), 1u) << daemon.stdoutLog();
    const fs::path& dump = dumps.front();
    EXPECT_EQ(modeOf(dump), 0644);
    EXPECT_NE(daemon.stdoutLog().find("=== BREAKPAD CRASH DUMP CALLBACK ===\nDump generation: SUCCESS\n"),
              std::string::npos)
        << daemon.stdoutLog();

    const fs::path marker = logDir() / ".crash_marker";
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(modeOf(marker), 0644);
    const auto fields = crash_test::markerFields(marker);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"crash_time", fields.empty() ? "" : fields[0].second},  // checked by the crash library's own tests
        {"process", "device_daemon"},
        {"pid", std::to_string(daemon.pid())},
        {"dump_path", dump.string()},
        {"minidump_id", dump.stem().string()},
        {"succeeded", "1"},
    };
    EXPECT_EQ(fields, expected) << readText(marker);

    // lldb: every thread, the crashing one selected with the signal as its
    // stop reason and a backtrace down to the daemon's own function.
    const std::string lldb = crash_test::lldbOutput(dump, OV_DAEMON_EXECUTABLE, {"thread list", "bt"});
    EXPECT_EQ(crash_test::lldbThreadCount(lldb), threads.size()) << lldb;
    std::string selected;
    for (const std::string& line : linesOf(lldb)) {
        if (line.rfind("* thread #", 0) == 0) {
            selected = line;
            break;
        }
    }
    EXPECT_NE(selected.find("tid = " + std::to_string(*tid) + ","), std::string::npos) << lldb;
    EXPECT_NE(selected.find(c.stopReason), std::string::npos) << lldb;
    const std::string backtrace = crash_test::lldbBacktrace(lldb);
    EXPECT_TRUE(std::regex_search(backtrace, std::regex(R"(frame #0: 0x[0-9a-f]+ )"))) << lldb;
    EXPECT_TRUE(std::regex_search(backtrace, std::regex(c.frame))) << lldb;
}

INSTANTIATE_TEST_SUITE_P(Crashes, DaemonCrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

#ifdef OV_SANITIZER_BUILD
// No handler of ours: the sanitizer's own SIGSEGV handler, installed at
// start-up, gets the crash, reports it and aborts.
constexpr int kSegvDeath = SIGABRT;
#else
constexpr int kSegvDeath = SIGSEGV;
#endif

using DaemonUnderTracerTest = DaemonTest;

TEST_F(DaemonUnderTracerTest, InstallsNoHandlerAndACrashWritesNothing)
{
    DaemonProcess::Options options;
    options.traced = true;
    DaemonProcess& daemon = startDaemon(options);
    ASSERT_TRUE(waitUntilServing(client(), 20s));
    EXPECT_NE(daemon.stdoutLog().find(kDebuggerDetected + "\n"), std::string::npos) << daemon.stdoutLog();
    EXPECT_EQ(daemon.stdoutLog().find(kBreakpadReady), std::string::npos) << daemon.stdoutLog();
    EXPECT_NE(daemon.mainLog().find(kListening), std::string::npos);  // the start-up goes on as usual

    const std::optional<pid_t> tid = pickThread(daemon, Target::WorkerThread);
    ASSERT_TRUE(tid);
    daemon.signalThread(*tid, SIGSEGV);
    const std::optional<int> status = daemon.waitExit(30s);
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(*status, 128 + kSegvDeath);
    EXPECT_EQ(daemon.stdoutLog().find("=== BREAKPAD CRASH DUMP CALLBACK ==="), std::string::npos);
    EXPECT_TRUE(crash_test::dumpFiles(logDir() / "crash_dumps").empty());
    EXPECT_FALSE(fs::exists(logDir() / ".crash_marker"));
}

}  // namespace
}  // namespace daemon_test
