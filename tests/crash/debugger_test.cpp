// Under a tracer (a debugger) crash reporting stays out of the way: no
// handler is installed, so the tracer sees every crash signal itself, and
// dumps are refused with a line that says why. The tracer here is the test
// itself (ptrace), passing every signal on as a debugger told to would.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_test_support.h"

namespace crash_test {
namespace {

const std::string kDebuggerLine = "Debugger detected, skipping Breakpad initialization on macOS to avoid conflicts "
                                  "with Xcode/lldb Mach exception handling\n";
const std::string kRefusedLine = "Breakpad is disabled while a debugger is attached; skipping minidump write\n";

// LeakSanitizer stops the world with ptrace at exit, which a traced process
// cannot allow: leak checking is off for traced runs.
std::string asanOptionsWithoutLeakCheck()
{
    const char* current = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (current != nullptr ? std::string(current) + ":" : "") + "detect_leaks=0";
}

// ThreadSanitizer ends a process after its report with an exit status of its
// own unless it aborts, as the AddressSanitizer options say: a traced crash
// (no handler of ours in the way) then ends with SIGABRT in either build.
std::string tsanOptionsAbortingOnError()
{
    const char* current = std::getenv("TSAN_OPTIONS");
    return std::string("TSAN_OPTIONS=") + (current != nullptr ? std::string(current) + ":" : "") + "abort_on_error=1";
}

#ifdef OV_SANITIZER_BUILD
// No handler of ours: the sanitizer's own SIGSEGV handler, installed at
// start-up, gets the crash, reports it and aborts.
constexpr int kSegvDeath = SIGABRT;
#else
constexpr int kSegvDeath = SIGSEGV;
#endif

struct TracedCase {
    const char* name;
    const char* action;
    int deathSignal;  // 0: exits with status 0
    std::vector<std::string> outLines;  // expected on standard output, in this order
};

const TracedCase kTracedCases[] = {
    {"RequestedDump", "request", 0, {kDebuggerLine, "Initialize=1\n", kRefusedLine, "WriteMinidump=0\n"}},
    {"SegvOnWorkerThread", "segv-worker", kSegvDeath, {kDebuggerLine}},
    {"UncaughtException", "terminate", SIGABRT, {kDebuggerLine}},
    {"Status",
     "status",
     0,
     {kDebuggerLine, "=== Breakpad状态详细信息 ===\n🔧 状态: 已禁用（检测到 debugger attached）\n"}},
};

void PrintTo(const TracedCase& c, std::ostream* os)
{
    *os << c.name;
}

class TracedFromStartTest : public ::testing::TestWithParam<TracedCase> { };

TEST_P(TracedFromStartTest, NoHandlerAndNoDump)
{
    const TracedCase& c = GetParam();
    TempDir temp;
    ChildOptions options;
    options.args = {crasherPath(), "--log-dir", (temp.path() / "logs").string(), c.action};
    options.env = {asanOptionsWithoutLeakCheck(), tsanOptionsAbortingOnError()};
    options.traced = true;
    const ChildResult result = runProgram(options);

    if (c.deathSignal == 0) {
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
    } else {
        EXPECT_EQ(result.signal, c.deathSignal) << result.err;
    }
    std::size_t from = 0;
    for (const std::string& line : c.outLines) {
        const std::size_t at = result.out.find(line, from);
        EXPECT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << result.out;
        from = at == std::string::npos ? from : at + line.size();
    }
    // No handler ran: no dump block, no terminate hook, nothing on disk.
    EXPECT_EQ(result.out.find("=== BREAKPAD CRASH DUMP CALLBACK ==="), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("C++异常处理器"), std::string::npos) << result.err;
    EXPECT_TRUE(dumpFiles(temp.path() / "logs" / "crash_dumps").empty());
    EXPECT_FALSE(fs::exists(temp.path() / "logs" / ".crash_marker"));
}

INSTANTIATE_TEST_SUITE_P(Traced, TracedFromStartTest, ::testing::ValuesIn(kTracedCases),
                         [](const ::testing::TestParamInfo<TracedCase>& info) { return std::string(info.param.name); });

// A debugger that attaches after start-up is found by the next reinstall,
// which removes the handler; dumps are refused from then on.
TEST(TracedLaterTest, ReinstallFindsTheDebuggerAndDisablesDumps)
{
    TempDir temp;
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const std::string crasher = crasherPath();
    const std::string logDir = (temp.path() / "logs").string();
    const std::string asanOptions = asanOptionsWithoutLeakCheck();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::putenv(const_cast<char*>(asanOptions.c_str()));
        ::execl(crasher.c_str(), crasher.c_str(), "--log-dir", logDir.c_str(), "wait-then-request", nullptr);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);

    std::string out;
    char buffer[4096];
    while (out.find("ready\n") == std::string::npos) {
        const ssize_t got = ::read(fromChild[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
    EXPECT_NE(out.find("✅ Breakpad initialized successfully!\n"), std::string::npos) << out;
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::write(toChild[1], "go\n", 3), 3);
    ::close(toChild[1]);

    int status = 0;
    for (;;) {
        ASSERT_EQ(::waitpid(pid, &status, __WALL), pid);
        if (!WIFSTOPPED(status)) {
            break;
        }
        const bool eventStop = (status >> 16) != 0;
        ::ptrace(PTRACE_CONT, pid, nullptr,
                 reinterpret_cast<void*>(static_cast<long>(eventStop ? 0 : WSTOPSIG(status))));
    }
    for (ssize_t got; (got = ::read(fromChild[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fromChild[0]);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(out.find("ForceReinstallSignalHandlers=1 VerifySignalHandlers=1\n" + kRefusedLine + "WriteMinidump=0\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(dumpFiles(temp.path() / "logs" / "crash_dumps").empty());
    EXPECT_FALSE(fs::exists(temp.path() / "logs" / ".crash_marker"));
}

}  // namespace
}  // namespace crash_test
