#pragma once
// Signal-safe code: the crash path (the signal handler, the dump itself, the
// helper process that stops and records the other threads) allocates nothing,
// takes no lock and logs nothing. Everything it needs (the dump directory, a
// workspace, the helper's stack, an alternate signal stack, the machine's
// description) is set up by the constructor. The filter and dump callbacks
// run in that same context on a crash: they should keep to async-signal-safe
// work too.
//
// The in-process crash handler: on a crash signal, or when asked, it writes a
// minidump of the whole process into a directory and then calls the caller's
// dump callback.
//
// How a dump is made: a helper process is cloned from the crashing (or
// requesting) thread with a copy of the address space; it stops every other
// thread with ptrace, records their registers and stacks, writes the dump and
// lets them go. When that fails (a process that may not be traced, for one),
// the thread writes a dump of itself alone.
//
// After a crash dump the handlers are put back: to the default action when
// the dump callback answered true (the crash is dealt with), else to the
// handlers that were there before; the signal is then delivered again and
// ends the process (or reaches the previous handler).
//
// Handled signals: SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS, SIGTRAP. Stack
// overflows are caught on the thread that installed the handler, which gets
// an alternate signal stack; other threads that run out of stack die without
// a dump.

#include <signal.h>

#include <cstddef>
#include <string>

#include "minidump_writer.h"

namespace crash::minidump {

class ExceptionHandler {
public:
    // Asked first on a crash; false means: no dump, leave the signal to the
    // previous handler.
    using FilterCallback = bool (*)(void* context);
    // Called after every dump (crash or request) with the dump directory as
    // given, the dump's id (the file is that id plus ".dmp" in the directory)
    // and whether the file was written completely. Its result is what the
    // handler reports: for a crash, true means handled.
    using MinidumpCallback = bool (*)(const char* dumpDirectory, const char* minidumpId, void* context, bool succeeded);

    // Largest number of threads a dump records.
    static constexpr std::size_t kMaxThreads = 512;

    // Prepares dumps into `dumpDirectory` (an empty one means the current
    // directory) and, when `installHandler`, takes over the crash signals.
    // Throws std::invalid_argument when the directory name leaves no room for
    // a dump's file name within PATH_MAX, std::logic_error when another
    // installed handler exists, std::system_error when the memory for the
    // crash path cannot be reserved. Main thread, while no other thread can
    // crash (start-up).
    ExceptionHandler(const std::string& dumpDirectory, FilterCallback filter, MinidumpCallback callback,
                     void* callbackContext, bool installHandler);
    // Puts back the signal handlers that were there before (when installed).
    // Waits for a dump in progress to end. Same thread rules as the constructor.
    ~ExceptionHandler();

    ExceptionHandler(const ExceptionHandler&) = delete;
    ExceptionHandler& operator=(const ExceptionHandler&) = delete;

    // Writes a dump of the running process now, with the calling thread as
    // the exception thread (its frames up to this call) and the exception
    // code "dump requested", then calls the dump callback. Returns the
    // callback's result (or whether the dump was written, without callback).
    // False at once when called from within a dump (from a dump callback).
    // Any thread; a second thread waits for the first one's dump.
    bool WriteMinidump();

    const std::string& dumpDirectory() const { return dumpDirectory_; }

    // Called by the process's crash signal handler. Signal context only.
    bool handleSignal(int signal, siginfo_t* info, void* ucontext);

private:
    struct HelperJob;
    static int helperMain(void* job);

    bool generateDump(DumpRequest& request);
    bool writeWithHelper(DumpRequest& request, int fd);
    bool writeInProcess(DumpRequest& request, int fd);

    const std::string dumpDirectory_;
    const FilterCallback filter_;
    const MinidumpCallback callback_;
    void* const callbackContext_;
    const bool installed_;
    SystemDescription system_;
    // One reservation: the thread snapshots, then the writer's workspace.
    void* memory_ = nullptr;
    std::size_t memorySize_ = 0;
    ThreadSnapshot* threads_ = nullptr;
    void* helperStack_ = nullptr;
};

// True when another process traces this one (a debugger): /proc/self/status
// reports a non-zero TracerPid. False when that cannot be read. Any thread.
bool isDebuggerAttached();

}  // namespace crash::minidump
