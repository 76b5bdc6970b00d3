#pragma once
// Crash reporting for the daemon and its sub-processes: a minidump when the
// process crashes (a crash signal, an uncaught C++ exception) or asks for
// one, a small text crash marker next to the dump directory after every
// dump, and nothing at all while a debugger traces the process.
//
// Everything is static and process-wide. The set-up calls (Initialize,
// Cleanup, ForceReinstallSignalHandlers and the other Install* calls) are
// meant for the main thread at start-up, before other threads exist: they
// write the state that the crash path later reads without a lock. Messages go
// to standard output, or standard error where noted, one whole line at a
// time (see console_line.h).
//
// After every dump (crash or request) the dump callback prints its block,
// writes the marker and then calls the caller's crash callback; on a crash
// all of that runs inside the signal handler, so the crash callback should do
// async-signal-safe work only (chmod, write).

#include <functional>
#include <memory>
#include <string>

namespace crash {

namespace minidump {
class ExceptionHandler;
}

// (full path of the .dmp file or "" when there is none; the dump's id or "";
// the context pointer of the dump handler (null); whether the dump was
// written). The result is not used.
using CrashCallback = std::function<bool(const char* dumpPath, const char* minidumpId, void* context, bool succeeded)>;

class BreakpadHandler {
public:
    // Prepares dumps into `dumpDirectory` (created with its parents, mode
    // 0755, when missing) named after a fresh id plus ".dmp", and takes over
    // the crash signals. `processPrefix` names the process on the marker's
    // process line (trailing underscores removed; "main" when none is left).
    // Results:
    //  - true, "BreakpadHandler already initialized": a handler is installed
    //    already; nothing changes.
    //  - true, "Debugger detected, skipping ..." : a debugger traces the
    //    process; the settings are kept but no handler is installed, and
    //    dumps are refused until Cleanup().
    //  - false, "Failed to create dump directory: DIR" (standard error): the
    //    directory is missing and cannot be created, or is not a directory.
    //  - false, "Exception during Breakpad initialization: TEXT" (standard
    //    error): the handler could not be created (directory name too long,
    //    no memory for the crash path).
    //  - true, "✅ Breakpad initialized successfully!" and the directory and
    //    pid lines.
    // Main thread, at start-up.
    static bool Initialize(const std::string& dumpDirectory, const std::string& version,
                           const std::string& processPrefix, CrashCallback callback);

    // Removes the handler (the previous signal handlers come back), puts back
    // the terminate and unexpected handlers that were there before
    // InstallCppExceptionHandlers(), and forgets the settings. Main thread.
    static void Cleanup();

    // True when a debugger disabled the library; otherwise true only when
    // initialised with a handler in place. Any thread.
    static bool VerifySignalHandlers();

    // Replaces the handler by a fresh one with the stored settings (taking
    // the crash signals back from whoever installed handlers since).
    //  - A debugger traces the process now: the handler is removed, the
    //    library is disabled for the debugger; true.
    //  - Disabled for a debugger earlier: true, nothing changes.
    //  - Not initialised: "❌ Breakpad not initialized, cannot reinstall
    //    handlers", false.
    //  - The new handler cannot be created: "Exception while reinstalling
    //    Breakpad handlers: TEXT" (standard error), false; no handler is left.
    // Main thread, at start-up.
    static bool ForceReinstallSignalHandlers();

    // Print "=== 为 NAME 进程重新安装 Breakpad handlers ===" or
    // "=== 强制为 NAME 进程重新安装 Breakpad handlers ===", then
    // ForceReinstallSignalHandlers().
    static bool InstallEnhancedSignalHandlers(const std::string& processName);
    static bool ForceOverrideSystemSignalHandlers(const std::string& processName);

    // Hooks std::terminate and std::unexpected so that they write a dump
    // first, then run the handler that was there before (or abort). Nothing
    // when disabled for a debugger. Main thread, at start-up.
    static void InstallCppExceptionHandlers();

    // ForceReinstallSignalHandlers() unless disabled for a debugger.
    static void InstallEmergencyHandlers();

    // Writes a dump of the running process now (the calling thread first,
    // with its frames up to this call) and runs the dump callback.
    //  - Disabled for a debugger: "Breakpad is disabled while a debugger is
    //    attached; skipping minidump write", false.
    //  - Not initialised or no handler: "❌ Breakpad not initialized, cannot
    //    write minidump", false.
    //  - Written: "✅ Minidump文件生成成功" and "📁 Dump目录: DIR", true.
    //  - Not written: "❌ Minidump文件生成失败", false.
    // Any thread, not from inside the crash callback (that gives false).
    static bool WriteMinidump();

    // Prints the state block ("=== Breakpad状态详细信息 ===" ...). Any thread.
    static void PrintDetailedStatus();

private:
    // All written only by the set-up calls (main thread, start-up).
    static std::unique_ptr<minidump::ExceptionHandler> s_exception_handler;
    static std::string s_dump_directory;
    static CrashCallback s_crash_callback;
    static bool s_initialized;
    static std::string s_version;
    static std::string s_process_prefix;
};

}  // namespace crash
