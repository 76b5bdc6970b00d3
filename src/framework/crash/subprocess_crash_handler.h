#pragma once
// Crash reporting for a sub-process of the daemon: the same dumps and marker
// as BreakpadHandler (with the sub-process's name as the process prefix),
// the C++ terminate hooks, and a handler that ends the sub-process quietly on
// a termination signal. All static and process-wide; the set-up calls are for
// the sub-process's main thread at start-up.

#include <atomic>
#include <string>

#include "breakpad_handler.h"

namespace crash {

class SubprocessCrashHandler {
public:
    // Stores the name (the first 63 characters also for the signal handler)
    // and the directory, then BreakpadHandler::Initialize(crashDumpDir,
    // version, processName + "_", callback). When that succeeds, hooks
    // std::terminate and std::unexpected (unless a debugger disabled the
    // library) and counts as initialised. Returns Initialize's result; true at
    // once when already initialised. Main thread, at start-up.
    static bool Initialize(const std::string& processName, const std::string& crashDumpDir, const std::string& version,
                           CrashCallback callback);

    // Installs the termination handler for SIGTERM, SIGINT, SIGQUIT and
    // SIGHUP, in that order (empty mask, SA_RESTART), stopping at the first
    // failure. On one of those signals the sub-process writes
    // "subprocess NAME received SIGNAME, shutting down..." to standard error
    // and exits with status 0 at once, without a dump. False when not
    // initialised or when a handler could not be installed. Main thread.
    static bool InstallSignalHandlers();

    // Counts as not initialised again; nothing else changes.
    static void Shutdown();

private:
    // Cleared by the termination handler too, hence atomic.
    static std::atomic<bool> s_initialized;
    static std::string s_process_name;
    static std::string s_crash_dump_dir;
};

}  // namespace crash
