// BreakpadDumpCallback() and what it calls are signal-safe code: on a crash
// they run inside the signal handler, after the dump. There nothing may
// allocate, take a lock or log (lines go out with writev). The set-up
// functions run at start-up and may do anything.

#include "breakpad_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "console_line.h"
#include "crash_marker.h"
#include "framework/crash/minidump/exception_handler.h"
#include "framework/crash/minidump/signal_safe.h"

namespace crash {

// Holds the live handler. It can be null while s_initialized is true, because a reinstall that
// throws has already dropped the old one, so code that needs a handler tests both.
std::unique_ptr<minidump::ExceptionHandler> BreakpadHandler::s_exception_handler;
std::string BreakpadHandler::s_dump_directory;
CrashCallback BreakpadHandler::s_crash_callback;
// Set once a handler has been built, and cleared by Cleanup() or when a reinstall finds a
// debugger. Finding a debugger in Initialize() leaves it false although that call returns true.
bool BreakpadHandler::s_initialized = false;
std::string BreakpadHandler::s_version;
std::string BreakpadHandler::s_process_prefix;

namespace {

// The copies the dump callback reads (set-up writes them, crash path reads).
CrashCallback g_crash_callback;
// The dump callback takes only c_str() of this, which allocates nothing. It must therefore be
// filled before a handler exists and cleared only after the handler is gone.
std::string g_process_prefix;
// Sticky: once a debugger has been seen, only Cleanup() clears it, even if the debugger detaches
// earlier. While it is set, WriteMinidump() refuses and VerifySignalHandlers() reports success.
bool g_breakpad_disabled_for_debugger = false;
// Null until InstallCppExceptionHandlers() runs. Cleanup() takes null to mean that nothing was
// replaced and leaves the process's handler alone.
std::terminate_handler g_previous_terminate_handler = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::unexpected_handler g_previous_unexpected_handler = nullptr;
#pragma GCC diagnostic pop

// Builds a std::string and so may allocate: for set-up and status output only. The dump callback
// passes getpid() on as a number instead.
std::string pidText()
{
    return std::to_string(::getpid());
}

// Creates `path` and its missing parents with mode 0755. True when it exists
// as a directory afterwards. "" and "/" count as existing.
bool EnsureDirectoryExists(const std::string& path)
{
    // Ends the recursion at the root.
    if (path.empty() || path == "/") {
        return true;
    }
    struct stat st { };
    if (::stat(path.c_str(), &st) == 0) {
        // stat() follows links, so a link to a directory is accepted, while a plain file of that
        // name makes the whole call fail.
        return S_ISDIR(st.st_mode);
    }
    const std::size_t slash = path.rfind('/');
    // Parents come first, since mkdir() makes one level only. With just "/a" present, "/a/b/c"
    // recurses to "/a/b" and then "/a", which exists; "b" and "c" are made on the way back. For
    // "/a" the slash is at 0 and the parent is "/", not an empty string. A relative name without a
    // slash has no parent to make.
    if (slash != std::string::npos && !EnsureDirectoryExists(slash == 0 ? std::string("/") : path.substr(0, slash))) {
        return false;
    }
    if (::mkdir(path.c_str(), 0755) == 0) {
        return true;
    }
    // EEXIST is not yet a failure: another process may have made the directory since the stat()
    // above, or the path ends in a slash. For "/a/b/" the recursion has already made "/a/b". The
    // second stat() settles whether it is a directory.
    if (errno != EEXIST) {
        return false;
    }
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A debugger traces the process (TracerPid in /proc/self/status).
bool debuggerAttached()
{
    return minidump::isDebuggerAttached();
}

bool BreakpadFilterCallback(void* /*context*/)
{
    return true;  // every crash is dumped
}

// Leaves the line out when the file cannot be examined; the rest of the crash report goes on.
void printFileSize(const char* dumpPath)
{
    struct stat st { };
    if (::stat(dumpPath, &st) != 0) {
        return;
    }
    // The largest 64-bit value has 20 digits, so 24 bytes hold any size and its terminator without
    // allocating.
    char size[24];
    minidump::FixedText text(size, sizeof size);
    text.appendDecimal(static_cast<uint64_t>(st.st_size));
    writeConsoleLine(STDOUT_FILENO, {"File size: ", text.c_str(), " bytes"});
}

// Exceptions end here: one that escaped would unwind into the signal handler and skip the closing
// lines of the report.
void callCrashCallback(const char* dumpPath, const char* minidumpId, void* context, bool succeeded)
{
    if (!g_crash_callback) {
        return;
    }
    try {
        g_crash_callback(dumpPath, minidumpId, context, succeeded);
    } catch (const std::exception& e) {
        writeConsoleLine(STDERR_FILENO, {"Exception in crash callback: ", e.what()});
    } catch (...) {
        writeConsoleLine(STDERR_FILENO, {"Unknown exception in crash callback"});
    }
}

// Runs after every dump, on the thread that crashed (inside its signal
// handler) or that asked for the dump.
bool BreakpadDumpCallback(const char* dumpDirectory, const char* minidumpId, void* context, bool succeeded)
{
    writeConsoleLine(STDOUT_FILENO, {});
    writeConsoleLine(STDOUT_FILENO, {"=== BREAKPAD CRASH DUMP CALLBACK ==="});
    writeConsoleLine(STDOUT_FILENO, {"Dump generation: ", succeeded ? "SUCCESS" : "FAILED"});

    const bool hasDirectory = dumpDirectory != nullptr && dumpDirectory[0] != '\0';
    const bool hasId = minidumpId != nullptr && minidumpId[0] != '\0';
    // On the stack because nothing may be allocated here; sized for a full-length directory plus
    // the separator, the id and ".dmp".
    char dumpPath[PATH_MAX + 64];
    minidump::FixedText path(dumpPath, sizeof dumpPath);
    // Directory "/var/dumps" and id "ab12" give "/var/dumps/ab12.dmp", and so does "/var/dumps/".
    // If either part is missing the path stays empty, which the code below reads as "no file to
    // report".
    if (hasDirectory && hasId) {
        const std::string_view directory(dumpDirectory);
        path.append(dumpDirectory);
        if (directory.back() != '/') {
            path.append("/");
        }
        path.append(minidumpId).append(".dmp");
    }

    // The marker needs only the directory, so a failed dump or one without an id is recorded too.
    if (hasDirectory) {
        char crashTime[20];
        formatCrashTime(crashTime);
        CrashMarkerRecord record;
        record.crashTime = crashTime;
        record.process = g_process_prefix.c_str();
        record.pid = ::getpid();
        record.dumpDirectory = dumpDirectory;
        record.minidumpId = hasId ? minidumpId : "";
        record.succeeded = succeeded;
        (void)writeCrashMarker(record);  // no marker when it cannot be written
    }

    if (path.size() > 0) {
        writeConsoleLine(STDOUT_FILENO, {"Minidump file: ", path.c_str()});
        if (succeeded) {
            printFileSize(path.c_str());
        }
    }

    // Absent values are passed as empty strings, never as null. The callback also runs for failed
    // dumps and has to look at the success flag.
    callCrashCallback(path.c_str(), hasId ? minidumpId : "", context, succeeded);

    writeConsoleLine(STDOUT_FILENO, {"=== END CRASH DUMP CALLBACK ==="});
    return succeeded;
}

std::unique_ptr<minidump::ExceptionHandler> makeExceptionHandler(const std::string& dumpDirectory)
{
    return std::make_unique<minidump::ExceptionHandler>(dumpDirectory, BreakpadFilterCallback, BreakpadDumpCallback,
                                                        nullptr, true);
}

// Writes the dump before anything else can end the process, then hands over to the handler that
// was installed earlier. A terminate handler must not return, hence the abort() should that one
// come back.
void TerminateHandler()
{
    printConsoleLine(STDERR_FILENO, {"=== C++异常处理器: std::terminate被调用 ==="});
    BreakpadHandler::WriteMinidump();
    // If the handlers are installed twice, set_terminate() returns this very function as the
    // previous one; without the comparison it would call itself without end.
    if (g_previous_terminate_handler != nullptr && g_previous_terminate_handler != TerminateHandler) {
        g_previous_terminate_handler();
    }
    std::abort();
}

// Follows the pattern of TerminateHandler() but ends in std::terminate(), which runs
// TerminateHandler() when that is still installed.
void UnexpectedHandler()
{
    printConsoleLine(STDERR_FILENO, {"=== C++异常处理器: std::unexpected被调用 ==="});
    BreakpadHandler::WriteMinidump();
    if (g_previous_unexpected_handler != nullptr && g_previous_unexpected_handler != UnexpectedHandler) {
        g_previous_unexpected_handler();
    }
    std::terminate();
}

}  // namespace

bool BreakpadHandler::Initialize(const std::string& dumpDirectory, const std::string& version,
                                 const std::string& processPrefix, CrashCallback callback)
{
    // A repeated call succeeds but ignores its arguments: the settings of the first call stay
    // until Cleanup().
    if (s_initialized) {
        printConsoleLine(STDOUT_FILENO, {"BreakpadHandler already initialized"});
        return true;
    }
    auto storeSettings = [&] {
        s_dump_directory = dumpDirectory;
        s_crash_callback = callback;
        s_version = version;
        s_process_prefix = processPrefix;
        g_crash_callback = callback;
        g_process_prefix = processPrefix;
    };
    // Tested before the directory is touched, so a debugged process creates none. The settings are
    // stored all the same, which lets PrintDetailedStatus() show them.
    if (debuggerAttached()) {
        g_breakpad_disabled_for_debugger = true;
        storeSettings();
        printConsoleLine(STDOUT_FILENO, {"Debugger detected, skipping Breakpad initialization on macOS to avoid "
                                         "conflicts with Xcode/lldb Mach exception handling"});
        return true;
    }
    if (!EnsureDirectoryExists(dumpDirectory)) {
        printConsoleLine(STDERR_FILENO, {"Failed to create dump directory: ", dumpDirectory});
        return false;
    }
    // Must precede the construction of the handler: from then on a crash can run the dump
    // callback, which reads these copies.
    storeSettings();
    // The marker's local time is formatted inside the signal handler, where
    // the time zone must not be consulted: its offset is taken now.
    saveCrashTimeOffset();
    try {
        s_exception_handler = makeExceptionHandler(dumpDirectory);
    } catch (const std::exception& e) {
        printConsoleLine(STDERR_FILENO, {"Exception during Breakpad initialization: ", e.what()});
        // s_initialized is still false here, so the caller may try Initialize() again.
        return false;
    }
    s_initialized = true;
    printConsoleLine(STDOUT_FILENO, {"✅ Breakpad initialized successfully!"});
    printConsoleLine(STDOUT_FILENO, {"   Dump directory: ", dumpDirectory});
    printConsoleLine(STDOUT_FILENO, {"   Process ID: ", pidText()});
    return true;
}

void BreakpadHandler::Cleanup()
{
    if (g_breakpad_disabled_for_debugger) {
        g_breakpad_disabled_for_debugger = false;
        g_crash_callback = nullptr;
        s_crash_callback = nullptr;
        g_process_prefix.clear();
        s_dump_directory.clear();
        s_version.clear();
        s_process_prefix.clear();
    }
    if (s_initialized) {
        // The handler goes first; clearing the callback and the prefix before it would let a crash
        // in between read them half changed.
        s_exception_handler.reset();
        g_crash_callback = nullptr;
        s_crash_callback = nullptr;
        g_process_prefix.clear();
        s_dump_directory.clear();
        s_initialized = false;
        if (g_previous_terminate_handler != nullptr) {
            std::set_terminate(g_previous_terminate_handler);
            g_previous_terminate_handler = nullptr;
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        if (g_previous_unexpected_handler != nullptr) {
            std::set_unexpected(g_previous_unexpected_handler);
            g_previous_unexpected_handler = nullptr;
        }
#pragma GCC diagnostic pop
    }
}

// Looks at this class's own state only and does not ask the system which handlers are registered.
// Having none because of a debugger counts as correct.
bool BreakpadHandler::VerifySignalHandlers()
{
    if (g_breakpad_disabled_for_debugger) {
        return true;
    }
    return s_initialized && s_exception_handler != nullptr;
}

bool BreakpadHandler::ForceReinstallSignalHandlers()
{
    // A debugger may have been attached since Initialize(). The handler is then given up and the
    // call still reports success.
    if (debuggerAttached()) {
        s_exception_handler.reset();
        s_initialized = false;
        g_breakpad_disabled_for_debugger = true;
        return true;
    }
    if (g_breakpad_disabled_for_debugger) {
        return true;
    }
    if (!s_initialized) {
        printConsoleLine(STDOUT_FILENO, {"❌ Breakpad not initialized, cannot reinstall handlers"});
        return false;
    }
    saveCrashTimeOffset();
    try {
        // Dropped explicitly first: a plain assignment would build the new handler while the old
        // one still existed and destroy the old one afterwards, so their set-up and tear-down
        // would overlap.
        s_exception_handler.reset();
        s_exception_handler = makeExceptionHandler(s_dump_directory);
    } catch (const std::exception& e) {
        printConsoleLine(STDERR_FILENO, {"Exception while reinstalling Breakpad handlers: ", e.what()});
        return false;
    }
    return true;
}

// The process name appears only in the log line; the work is the same as in
// ForceOverrideSystemSignalHandlers().
bool BreakpadHandler::InstallEnhancedSignalHandlers(const std::string& processName)
{
    printConsoleLine(STDOUT_FILENO, {"=== 为 ", processName, " 进程重新安装 Breakpad handlers ==="});
    return ForceReinstallSignalHandlers();
}

bool BreakpadHandler::ForceOverrideSystemSignalHandlers(const std::string& processName)
{
    printConsoleLine(STDOUT_FILENO, {"=== 强制为 ", processName, " 进程重新安装 Breakpad handlers ==="});
    return ForceReinstallSignalHandlers();
}

void BreakpadHandler::InstallCppExceptionHandlers()
{
    if (g_breakpad_disabled_for_debugger) {
        return;
    }
    // Works before Initialize() as well, but until a handler exists TerminateHandler() only logs
    // that no dump can be written and passes control on.
    g_previous_terminate_handler = std::set_terminate(TerminateHandler);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    g_previous_unexpected_handler = std::set_unexpected(UnexpectedHandler);
#pragma GCC diagnostic pop
}

void BreakpadHandler::InstallEmergencyHandlers()
{
    if (!g_breakpad_disabled_for_debugger) {
        ForceReinstallSignalHandlers();
    }
}

// Dumps on request, without a crash. True only when the handler reports success; a missing
// handler, a debugger or an exception gives false and a log line, so the terminate handlers can
// call it without catching anything.
bool BreakpadHandler::WriteMinidump()
{
    if (g_breakpad_disabled_for_debugger) {
        printConsoleLine(STDOUT_FILENO, {"Breakpad is disabled while a debugger is attached; skipping minidump write"});
        return false;
    }
    if (!s_initialized || s_exception_handler == nullptr) {
        printConsoleLine(STDOUT_FILENO, {"❌ Breakpad not initialized, cannot write minidump"});
        return false;
    }
    try {
        if (s_exception_handler->WriteMinidump()) {
            printConsoleLine(STDOUT_FILENO, {"✅ Minidump文件生成成功"});
            printConsoleLine(STDOUT_FILENO, {"📁 Dump目录: ", s_dump_directory});
            return true;
        }
        printConsoleLine(STDOUT_FILENO, {"❌ Minidump文件生成失败"});
        return false;
    } catch (const std::exception& e) {
        printConsoleLine(STDERR_FILENO, {"Exception while writing minidump: ", e.what()});
        return false;
    }
}

void BreakpadHandler::PrintDetailedStatus()
{
    printConsoleLine(STDOUT_FILENO, {});
    printConsoleLine(STDOUT_FILENO, {"=== Breakpad状态详细信息 ==="});
    if (g_breakpad_disabled_for_debugger) {
        printConsoleLine(STDOUT_FILENO, {"🔧 状态: 已禁用（检测到 debugger attached）"});
    } else {
        printConsoleLine(STDOUT_FILENO, {"🔧 初始化状态: ", s_initialized ? "已初始化" : "未初始化"});
        // Shown apart from the initialised state because the two differ after a failed reinstall.
        printConsoleLine(STDOUT_FILENO, {"🔧 ExceptionHandler: ", s_exception_handler ? "已创建" : "未创建"});
    }
    printConsoleLine(STDOUT_FILENO, {"📁 Dump目录: ", s_dump_directory});
    printConsoleLine(STDOUT_FILENO, {"🏷️  版本号: ", s_version});
    printConsoleLine(STDOUT_FILENO, {"🏷️  进程前缀: ", s_process_prefix});
    printConsoleLine(STDOUT_FILENO, {"🔧 进程ID: ", pidText()});
    printConsoleLine(STDOUT_FILENO, {"=== Breakpad状态检查完成 ==="});
}

}  // namespace crash
