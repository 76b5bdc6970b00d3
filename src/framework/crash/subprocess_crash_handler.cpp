// SubprocessSignalHandler() is signal-safe code: only write, strlen and
// _exit, and the fixed name array. No allocation, no locks, no logging there.

#include "subprocess_crash_handler.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace crash {

// Sets up crash handling for a sub-process and ends it quietly on termination signals. Initialize
// stores the names, hands the dump set-up to BreakpadHandler and sets the atomic flag last;
// InstallSignalHandlers refuses to run until that flag is set. The signal handler takes the name
// from a plain character array filled by Initialize, so it touches no std::string.
std::atomic<bool> SubprocessCrashHandler::s_initialized{false};
std::string SubprocessCrashHandler::s_process_name;
std::string SubprocessCrashHandler::s_crash_dump_dir;

namespace {

// The name for the termination handler: at most 63 characters, terminated.
char g_subprocess_process_name[64] = {};

const char* signalName(int signal)
{
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "UNKNOWN";
    }
}

void writeText(const char* text)
{
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// _exit ends the process without running atexit handlers or static destructors, which may not be
// signal-safe. The message goes out in five writes, so other output can land between its parts.
void SubprocessSignalHandler(int signal)
{
    writeText("subprocess ");
    writeText(g_subprocess_process_name);
    writeText(" received ");
    writeText(signalName(signal));
    writeText(", shutting down...\n");
    SubprocessCrashHandler::Shutdown();  // a lock-free atomic store
    ::_exit(0);
}

}  // namespace

bool SubprocessCrashHandler::Initialize(const std::string& processName, const std::string& crashDumpDir,
                                        const std::string& version, CrashCallback callback)
{
    // A repeated call succeeds but ignores its arguments.
    if (s_initialized.load()) {
        return true;
    }
    s_process_name = processName;
    s_crash_dump_dir = crashDumpDir;
    // copy() adds no terminator and returns the count copied: a 70-character name gives 63, and
    // the NUL goes to index 63.
    const std::size_t length = processName.copy(g_subprocess_process_name, sizeof g_subprocess_process_name - 1);
    g_subprocess_process_name[length] = '\0';

    const bool result = BreakpadHandler::Initialize(crashDumpDir, version, processName + "_", std::move(callback));
    if (result) {
        BreakpadHandler::InstallCppExceptionHandlers();  // does nothing under a debugger
        s_initialized.store(true);
    }
    return result;
}

bool SubprocessCrashHandler::InstallSignalHandlers()
{
    if (!s_initialized.load()) {
        return false;
    }
    struct sigaction action { };
    action.sa_handler = SubprocessSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        // Handlers installed before a failure stay in place.
        if (::sigaction(signal, &action, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

void SubprocessCrashHandler::Shutdown()
{
    // Installed handlers stay, and a later Initialize runs in full again.
    s_initialized.store(false);
}

}  // namespace crash
