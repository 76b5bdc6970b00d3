// The crash library's operations and their messages, each scenario in a
// forked copy of this test (the library's state and the signal handlers are
// process-wide). The child prints what it observed; the test checks that and
// the lines the library printed, on real directories and real dumps.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "crash_test_support.h"
#include "framework/crash/breakpad_handler.h"
#include "framework/crash/subprocess_crash_handler.h"

namespace crash_test {
namespace {

using crash::BreakpadHandler;
using crash::SubprocessCrashHandler;

// The status text expected in the first test spells this value out, so the two change together.
const char* const kVersion = "1.1.0.2";

// Flushes each line, because standard output that is not a terminal is buffered in blocks: a child
// ended by a signal would lose what it had said.
void say(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Prints "verify=1" or "verify=0"; the expected texts below are built from this form.
void sayFlag(const char* name, bool value)
{
    say(std::string(name) + "=" + (value ? "1" : "0"));
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The child's process ID is known only after the run, so this part of the expected text is made
// from the result.
std::string pidLine(const ChildResult& result)
{
    return "   Process ID: " + std::to_string(result.pid) + "\n";
}

// The whole output is compared, so one extra or missing library line fails the test. The second
// call reports success, yet the status printed afterwards must still show the first directory,
// version and prefix.
TEST(BreakpadHandlerTest, InitializeCreatesTheDirectoryAndASecondCallChangesNothing)
{
    TempDir temp;
    // Neither a nor a/b exists yet, so Initialize has to create the parents as well as the last
    // directory.
    const std::string first = (temp.path() / "a/b/crash_dumps").string();
    const std::string second = (temp.path() / "other").string();
    const ChildResult result = runForked([&] {
        sayFlag("first", BreakpadHandler::Initialize(first, kVersion, "device_daemon_", nullptr));
        sayFlag("second", BreakpadHandler::Initialize(second, "9.9", "other_", nullptr));
        sayFlag("verify", BreakpadHandler::VerifySignalHandlers());
        BreakpadHandler::PrintDetailedStatus();
        return 0;
    });
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_EQ(result.out, "✅ Breakpad initialized successfully!\n"
                          "   Dump directory: " +
                              first + "\n" + pidLine(result) +
                              "first=1\n"
                              "BreakpadHandler already initialized\n"
                              "second=1\n"
                              "verify=1\n"
                              "\n"
                              "=== Breakpad状态详细信息 ===\n"
                              "🔧 初始化状态: 已初始化\n"
                              "🔧 ExceptionHandler: 已创建\n"
                              "📁 Dump目录: " +
                              first +
                              "\n"
                              "🏷️  版本号: 1.1.0.2\n"
                              "🏷️  进程前缀: device_daemon_\n"
                              "🔧 进程ID: " +
                              std::to_string(result.pid) +
                              "\n"
                              "=== Breakpad状态检查完成 ===\n");
    EXPECT_EQ(modeOf(first), 0755);
    EXPECT_EQ(modeOf(temp.path() / "a"), 0755);
    // The second call must not even create the directory it was given.
    EXPECT_FALSE(fs::exists(second));
}

// Without Initialize the status still prints all its lines, with the settings left empty and the
// real process ID.
TEST(BreakpadHandlerTest, StatusBeforeInitialize)
{
    const ChildResult result = runForked([] {
        BreakpadHandler::PrintDetailedStatus();
        return 0;
    });
    EXPECT_EQ(result.out, "\n=== Breakpad状态详细信息 ===\n"
                          "🔧 初始化状态: 未初始化\n"
                          "🔧 ExceptionHandler: 未创建\n"
                          "📁 Dump目录: \n"
                          "🏷️  版本号: \n"
                          "🏷️  进程前缀: \n"
                          "🔧 进程ID: " +
                              std::to_string(result.pid) + "\n=== Breakpad状态检查完成 ===\n");
}

// Initialize fails; then nothing is installed and dumps and reinstalls are refused.
struct InitializeFailure {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // The dump directory to give, made from the test directory.
    std::string (*directory)(const fs::path& temp);
    // Compared at position 0: nothing may come on standard error before it.
    const char* stderrStart;  // standard error begins with this, then the directory or reason
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in the
// struct. They also prepare the obstacle on disk, not just the path.
const InitializeFailure kInitializeFailures[] = {
    {"FileInThePath",
     [](const fs::path& t) {
         // A regular file stands where a parent directory is needed, so crash_dumps cannot be
         // created below it. The stream is a temporary and is closed at the end of the statement.
         std::ofstream(t / "file") << "x";
         return (t / "file/crash_dumps").string();
     },
     "Failed to create dump directory: "},
    {"DirectoryIsAFile",
     [](const fs::path& t) {
         // Here the dump directory's own path is taken by a regular file.
         std::ofstream(t / "crash_dumps") << "x";
         return (t / "crash_dumps").string();
     },
     "Failed to create dump directory: "},
    {"NoRoomForTheDumpName",
     [](const fs::path& t) {
         fs::path dir = t;
         // Adds components of at most 200 characters, since Linux file systems commonly limit one
         // name to 255 bytes. From a 20-character start, twenty rounds of 201 (the slash counts)
         // give 4040, then 20 more and a slash give 4061. With another slash and a 40-character
         // dump name (36 for the ID, 4 for .dmp) that is 4102, beyond Linux's path limit of 4096,
         // though the directory alone is below it.
         while (dir.string().size() < 4060) {
             dir /= std::string(std::min<std::size_t>(200, 4060 - dir.string().size()), 'd');
         }
         return dir.string();
     },
     "Exception during Breakpad initialization: dump directory name too long: "},
};

void PrintTo(const InitializeFailure& c, std::ostream* os)
{
    *os << c.name;
}

class InitializeFailureTest : public ::testing::TestWithParam<InitializeFailure> { };

// Each later operation is tried after the failed Initialize: all must report 0, and the SIGSEGV
// handler must be the one found before.
TEST_P(InitializeFailureTest, NothingIsInstalled)
{
    TempDir temp;
    // Made in the parent before the fork, so the files are in place for the child and the path is
    // at hand for the checks.
    const std::string directory = GetParam().directory(temp.path());
    const ChildResult result = runForked([&] {
        // Whatever handled SIGSEGV before (the default, or a sanitizer's) stays.
        struct sigaction before { };
        ::sigaction(SIGSEGV, nullptr, &before);
        sayFlag("initialize", BreakpadHandler::Initialize(directory, kVersion, "device_daemon_", nullptr));
        sayFlag("verify", BreakpadHandler::VerifySignalHandlers());
        sayFlag("write", BreakpadHandler::WriteMinidump());
        sayFlag("reinstall", BreakpadHandler::ForceReinstallSignalHandlers());
        struct sigaction current { };
        ::sigaction(SIGSEGV, nullptr, &current);
        // On Linux sa_handler shares its storage with sa_sigaction, so this comparison also holds
        // for a handler installed with SA_SIGINFO, such as a sanitizer's.
        sayFlag("segvUnchanged", current.sa_handler == before.sa_handler);
        return 0;
    });
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_EQ(result.err.rfind(GetParam().stderrStart, 0), 0u) << result.err;
    EXPECT_TRUE(contains(result.err, directory + "\n")) << result.err;
    // Compared in full, which also shows that Initialize printed no success message.
    EXPECT_EQ(result.out, "initialize=0\nverify=0\n"
                          "❌ Breakpad not initialized, cannot write minidump\nwrite=0\n"
                          "❌ Breakpad not initialized, cannot reinstall handlers\nreinstall=0\n"
                          "segvUnchanged=1\n");
}

INSTANTIATE_TEST_SUITE_P(Failures, InitializeFailureTest, ::testing::ValuesIn(kInitializeFailures),
                         [](const ::testing::TestParamInfo<InitializeFailure>& info) {
                             return std::string(info.param.name);
                         });

// Only its address matters: no SIGSEGV is raised while it is installed.
void otherSegvHandler(int) { }
void otherTerminate()
{
    // A terminate handler must not return. Should it ever run, status 77 fails the test's check
    // for exit status 0.
    std::_Exit(77);
}

// Another handler takes SIGSEGV after Initialize, as a library loaded later might do, and each way
// of reinstalling must report success.
TEST(BreakpadHandlerTest, ReinstallTakesTheCrashSignalsBack)
{
    TempDir temp;
    const std::string directory = (temp.path() / "crash_dumps").string();
    const ChildResult result = runForked([&] {
        // Before Initialize this prints its heading, then is refused with the same message as a
        // direct reinstall.
        sayFlag("enhancedBefore", BreakpadHandler::InstallEnhancedSignalHandlers("camera"));
        BreakpadHandler::Initialize(directory, kVersion, "device_daemon_", nullptr);
        ::signal(SIGSEGV, otherSegvHandler);
        sayFlag("reinstall", BreakpadHandler::ForceReinstallSignalHandlers());
        struct sigaction current { };
        ::sigaction(SIGSEGV, nullptr, &current);
        // signal() installs a handler without SA_SIGINFO, so the flag together with a different
        // address shows that the foreign handler is gone.
        sayFlag("ours", (current.sa_flags & SA_SIGINFO) != 0 && current.sa_handler != otherSegvHandler);
        sayFlag("enhanced", BreakpadHandler::InstallEnhancedSignalHandlers("camera"));
        sayFlag("override", BreakpadHandler::ForceOverrideSystemSignalHandlers("camera"));
        // Gives no result to print. The expected text has verify=1 right after override=1, so the
        // call must also be silent on standard output.
        BreakpadHandler::InstallEmergencyHandlers();
        sayFlag("verify", BreakpadHandler::VerifySignalHandlers());
        return 0;
    });
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    // Checked in two pieces because the output of Initialize, with its directory and process ID,
    // comes between them.
    EXPECT_TRUE(contains(result.out, "=== 为 camera 进程重新安装 Breakpad handlers ===\n"
                                     "❌ Breakpad not initialized, cannot reinstall handlers\nenhancedBefore=0\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "reinstall=1\nours=1\n"
                                     "=== 为 camera 进程重新安装 Breakpad handlers ===\nenhanced=1\n"
                                     "=== 强制为 camera 进程重新安装 Breakpad handlers ===\noverride=1\n"
                                     "verify=1\n"))
        << result.out;
}

TEST(BreakpadHandlerTest, CleanupPutsBackWhatWasThereAndForgetsTheSettings)
{
    TempDir temp;
    const std::string first = (temp.path() / "first").string();
    const std::string second = (temp.path() / "second").string();
    const ChildResult result = runForked([&] {
        // Both handlers go in before Initialize, since they are what Cleanup has to bring back.
        std::set_terminate(otherTerminate);
        ::signal(SIGSEGV, otherSegvHandler);
        BreakpadHandler::Initialize(first, kVersion, "device_daemon_", nullptr);
        BreakpadHandler::InstallCppExceptionHandlers();
        // Reinstalls while the library's own handler is in place. The segvBack check then shows
        // that Cleanup restores the handler from before the first installation, not the one this
        // call found.
        BreakpadHandler::ForceReinstallSignalHandlers();
        sayFlag("hooked", std::get_terminate() != otherTerminate);
        BreakpadHandler::Cleanup();
        sayFlag("terminateBack", std::get_terminate() == otherTerminate);
        struct sigaction current { };
        ::sigaction(SIGSEGV, nullptr, &current);
        sayFlag("segvBack", current.sa_handler == otherSegvHandler);
        sayFlag("verify", BreakpadHandler::VerifySignalHandlers());
        sayFlag("write", BreakpadHandler::WriteMinidump());
        // A second Initialize without Cleanup keeps the old settings; after Cleanup it must take
        // the new directory. The dump counts below confirm it: none in first, one in second.
        sayFlag("again", BreakpadHandler::Initialize(second, kVersion, "device_daemon_", nullptr));
        sayFlag("writeAgain", BreakpadHandler::WriteMinidump());
        return 0;
    });
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_TRUE(contains(result.out, "hooked=1\nterminateBack=1\nsegvBack=1\nverify=0\n"
                                     "❌ Breakpad not initialized, cannot write minidump\nwrite=0\n"
                                     "✅ Breakpad initialized successfully!\n   Dump directory: " +
                                         second))
        << result.out;
    EXPECT_TRUE(contains(result.out, "again=1\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "writeAgain=1\n")) << result.out;
    EXPECT_TRUE(dumpFiles(first).empty());
    EXPECT_EQ(dumpFiles(second).size(), 1u);
}

// What the caller's crash callback gets and what happens when it misbehaves.
struct CallbackCase {
    const char* name;
    // Runs in the forked child, so it can report only by printing; variables it changed would not
    // reach the parent.
    crash::CrashCallback callback;
    // Compared with the whole of standard error, so "" demands silence.
    const char* stderrText;  // "" for nothing on standard error
    // Searched for as a part of the output, so "" checks nothing here.
    const char* outText;  // expected on standard output (besides the dump block)
};

// Whatever the callback does, the shared test expects the outer dump to succeed, so these entries
// hold only what differs.
const CallbackCase kCallbackCases[] = {
    {"Arguments",
     [](const char* path, const char* id, void* context, bool succeeded) {
         // The table can expect only the end of this line, because the path and ID are new in each
         // run; the test compares them itself.
         say(std::string("path=") + path + " id=" + id + " context=" + (context == nullptr ? "null" : "set") +
             " succeeded=" + (succeeded ? "1" : "0"));
         return true;
     },
     "", "context=null succeeded=1\n"},
    {"ThrowsStdException",
     [](const char*, const char*, void*, bool) -> bool { throw std::runtime_error("callback broke"); },
     "Exception in crash callback: callback broke\n", ""},
    {"ThrowsSomethingElse", [](const char*, const char*, void*, bool) -> bool { throw 42; },
     "Unknown exception in crash callback\n", ""},
    // A dump asked for from inside the callback is refused at once instead
    // of waiting forever for the dump in progress.
    {"AsksForAnotherDump",
     [](const char*, const char*, void*, bool) {
         // The inner request must return false with the failure message, while the outer one still
         // ends with write=1.
         sayFlag("inner", BreakpadHandler::WriteMinidump());
         return true;
     },
     "", "❌ Minidump文件生成失败\ninner=0\n"},
};

void PrintTo(const CallbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class CrashCallbackTest : public ::testing::TestWithParam<CallbackCase> { };

TEST_P(CrashCallbackTest, TheDumpCallbackCarriesOn)
{
    TempDir temp;
    const fs::path directory = temp.path() / "crash_dumps";
    const ChildResult result = runForked([&] {
        BreakpadHandler::Initialize(directory.string(), kVersion, "device_daemon_", GetParam().callback);
        sayFlag("write", BreakpadHandler::WriteMinidump());
        return 0;
    });
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_EQ(result.err, GetParam().stderrText);
    EXPECT_TRUE(contains(result.out, GetParam().outText)) << result.out;
    // The success message directly after the end of the callback block shows that neither an
    // exception nor a nested request cut the outer dump short.
    EXPECT_TRUE(contains(result.out, "=== END CRASH DUMP CALLBACK ===\n✅ Minidump文件生成成功\n📁 Dump目录: " +
                                         directory.string() + "\nwrite=1\n"))
        << result.out;
    const auto dumps = dumpFiles(directory);
    ASSERT_EQ(dumps.size(), 1u);
    // Field 3 is dump_path. The marker lies beside the dump directory, not in it.
    EXPECT_EQ(markerFields(temp.path() / ".crash_marker").at(3).second, dumps[0].string());
    // The ID is the dump's file name without .dmp, so X.dmp must be reported as id=X. The case is
    // picked by name: renaming it in the table would silently skip this check.
    if (std::string(GetParam().name) == "Arguments") {
        EXPECT_TRUE(contains(result.out, "path=" + dumps[0].string() + " id=" + dumps[0].stem().string() + " "))
            << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, CrashCallbackTest, ::testing::ValuesIn(kCallbackCases),
                         [](const ::testing::TestParamInfo<CallbackCase>& info) {
                             return std::string(info.param.name);
                         });

// A sub-process ends quietly on a termination signal: its line, status 0, no dump.
class SubprocessSignalTest : public ::testing::TestWithParam<std::pair<int, const char*>> { };

TEST_P(SubprocessSignalTest, OneLineAndExitStatusZero)
{
    const auto [signal, name] = GetParam();
    TempDir temp;
    const fs::path directory = temp.path() / "crash_dumps";
    // C++17 does not let a lambda capture a structured binding, so signal is copied into a new
    // variable of the same name.
    const ChildResult result = runForked([&, signal = signal] {
        sayFlag("initialize",
                SubprocessCrashHandler::Initialize("camera_worker", directory.string(), kVersion, nullptr));
        sayFlag("signals", SubprocessCrashHandler::InstallSignalHandlers());
        ::raise(signal);
        // Reached only if the handler returned to raise. Status 3 then fails the check for a quiet
        // exit with 0.
        return 3;
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err;
    // The whole of standard error is compared, so the line must appear exactly once with nothing
    // around it.
    EXPECT_EQ(result.err, std::string("subprocess camera_worker received ") + name + ", shutting down...\n");
    EXPECT_TRUE(contains(result.out, "initialize=1\nsignals=1\n")) << result.out;
    EXPECT_TRUE(dumpFiles(directory).empty());
    // A termination signal is no crash, so it leaves no marker either.
    EXPECT_FALSE(fs::exists(temp.path() / ".crash_marker"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SubprocessSignalTest,
                         ::testing::Values(std::make_pair(SIGTERM, "SIGTERM"), std::make_pair(SIGINT, "SIGINT"),
                                           std::make_pair(SIGQUIT, "SIGQUIT"), std::make_pair(SIGHUP, "SIGHUP")),
                         [](const ::testing::TestParamInfo<std::pair<int, const char*>>& info) {
                             return std::string(info.param.second);
                         });

TEST(SubprocessCrashHandlerTest, SetUpLikeTheDaemonUnderItsOwnName)
{
    TempDir temp;
    const fs::path directory = temp.path() / "crash_dumps";
    // Longer than the 63 characters the termination line carries, so the test can tell where the
    // name is kept whole and where it is cut.
    const std::string longName(70, 'n');
    const ChildResult result = runForked([&] {
        // Installing the signal handlers is refused until Initialize has run, and again after
        // Shutdown.
        sayFlag("signalsBefore", SubprocessCrashHandler::InstallSignalHandlers());
        const std::terminate_handler before = std::get_terminate();
        sayFlag("initialize", SubprocessCrashHandler::Initialize(longName, directory.string(), kVersion, nullptr));
        // Reports success but changes nothing: the dump below is still written, and its marker
        // carries the first name instead of "other".
        sayFlag("again", SubprocessCrashHandler::Initialize("other", "/nonexistent", kVersion, nullptr));
        // Initialize hooks terminate by itself here; nothing in this child calls
        // InstallCppExceptionHandlers.
        sayFlag("terminateHooked", std::get_terminate() != before);
        // Asks BreakpadHandler directly, showing that the subprocess setup has initialized it too.
        sayFlag("write", BreakpadHandler::WriteMinidump());
        SubprocessCrashHandler::Shutdown();
        sayFlag("signalsAfterShutdown", SubprocessCrashHandler::InstallSignalHandlers());
        return 0;
    });
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_TRUE(contains(result.out, "signalsBefore=0\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "initialize=1\nagain=1\nterminateHooked=1\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "write=1\nsignalsAfterShutdown=0\n")) << result.out;
    // Field 1 is the process name, here with all 70 characters.
    EXPECT_EQ(markerFields(temp.path() / ".crash_marker").at(1).second, longName);

    // The termination line carries the first 63 characters of a longer name.
    const ChildResult ended = runForked([&] {
        // The parent never initialized the library, so this second child starts from a fresh state
        // in spite of the first run.
        SubprocessCrashHandler::Initialize(longName, directory.string(), kVersion, nullptr);
        SubprocessCrashHandler::InstallSignalHandlers();
        ::raise(SIGTERM);
        return 3;
    });
    EXPECT_EQ(ended.err, "subprocess " + longName.substr(0, 63) + " received SIGTERM, shutting down...\n");
}

}  // namespace
}  // namespace crash_test
