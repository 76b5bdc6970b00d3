// A small program that sets up crash reporting the way the daemon does and
// then crashes (or asks for a dump) in a function with a known name, while
// other threads wait, so that tests can read its dump with a debugger.
//
//   crash_test_crasher [options] ACTION
//     --log-dir DIR    the daemon's settings: dumps in DIR/crash_dumps, the
//                      process prefix "device_daemon_", the daemon's callback
//     --dump-dir DIR   dumps in DIR instead (with --prefix, no callback)
//     --prefix TEXT    the process prefix for --dump-dir
//     --threads N      waiting worker threads besides main (default 2)
//     --not-dumpable   mark the process not dumpable first (PR_SET_DUMPABLE
//                      0): run as an ordinary user, nothing may trace it
//     --timing         print the monotonic time (ns) just before the crash or
//                      the request ("crash_at_ns=") and when the caller's
//                      crash callback runs ("dump_done_ns=")
//   ACTION: segv-worker | abort | terminate | unexpected | request | status
//           | wait-then-request (prints "ready", reads a line from standard
//             input, then reinstalls the handlers and asks for a dump)
// Exit status: as the crash decides; 0 after a request, 2 on bad usage.

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/process/device_daemon/crash_callback.h"
#include "framework/crash/breakpad_handler.h"

namespace {

std::atomic<int> g_waitingWorkers{0};
bool g_timing = false;

void writeMonotonic(const char* label)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%s%lld\n", label,
                                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(length));
}

}  // namespace

// The functions a backtrace must name. Not inlined, and each call is followed
// by an empty asm statement so that no tail call removes the caller's frame.
extern "C" {

// An address nothing is mapped at. Not null: a sanitizer build would stop at
// a store through null before the signal.
int* volatile g_unmappedTarget = reinterpret_cast<int*>(0x10);

__attribute__((noinline)) void crasher_parked_worker()
{
    g_waitingWorkers.fetch_add(1);
    for (;;) {
        ::pause();
    }
}

__attribute__((noinline)) void crasher_write_to_unmapped()
{
    if (g_timing) {
        writeMonotonic("crash_at_ns=");
    }
    *g_unmappedTarget = 42;
    asm volatile("");
}

__attribute__((noinline)) void crasher_abort()
{
    if (g_timing) {
        writeMonotonic("crash_at_ns=");
    }
    std::abort();
}

__attribute__((noinline)) void crasher_throw_uncaught()
{
    throw std::runtime_error("uncaught on purpose");
}

__attribute__((noinline)) void crasher_call_unexpected()
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::unexpected();
#pragma GCC diagnostic pop
}

__attribute__((noinline)) void crasher_request_dump()
{
    if (g_timing) {
        writeMonotonic("crash_at_ns=");
    }
    const bool written = crash::BreakpadHandler::WriteMinidump();
    std::printf("WriteMinidump=%d\n", written ? 1 : 0);
    std::fflush(stdout);
    asm volatile("");
}

}  // extern "C"

namespace {

void* parkedWorkerMain(void*)
{
    crasher_parked_worker();
    return nullptr;
}

void* crashingWorkerMain(void*)
{
    crasher_write_to_unmapped();
    asm volatile("");
    return nullptr;
}

bool onDump(const char* dumpPath, const char* minidumpId, void* context, bool succeeded,
            const crash::CrashCallback& daemonCallback)
{
    if (g_timing) {
        writeMonotonic("dump_done_ns=");
    }
    return daemonCallback ? daemonCallback(dumpPath, minidumpId, context, succeeded) : false;
}

int usage()
{
    std::fprintf(stderr, "usage: crash_test_crasher [--log-dir DIR | --dump-dir DIR --prefix P] [--threads N] "
                         "[--timing] [--break-dumps no-directory|disk-full] ACTION\n");
    return 2;
}

int runAction(const std::string& action)
{
    if (action == "segv-worker") {
        pthread_t thread;
        pthread_create(&thread, nullptr, crashingWorkerMain, nullptr);
        pthread_join(thread, nullptr);
    } else if (action == "abort") {
        crasher_abort();
    } else if (action == "terminate") {
        crasher_throw_uncaught();
    } else if (action == "unexpected") {
        crasher_call_unexpected();
    } else if (action == "request") {
        crasher_request_dump();
    } else if (action == "status") {
        crash::BreakpadHandler::PrintDetailedStatus();
    } else if (action == "wait-then-request") {
        std::printf("ready\n");
        std::fflush(stdout);
        char line[16];
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            return 3;
        }
        const bool reinstalled = crash::BreakpadHandler::ForceReinstallSignalHandlers();
        const bool verified = crash::BreakpadHandler::VerifySignalHandlers();
        std::printf("ForceReinstallSignalHandlers=%d VerifySignalHandlers=%d\n", reinstalled, verified);
        std::fflush(stdout);
        crasher_request_dump();
    } else {
        return usage();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string logDir, dumpDir, prefix, action, breakDumps;
    int threads = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--log-dir" && i + 1 < argc) {
            logDir = argv[++i];
        } else if (arg == "--dump-dir" && i + 1 < argc) {
            dumpDir = argv[++i];
        } else if (arg == "--prefix" && i + 1 < argc) {
            prefix = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (arg == "--not-dumpable") {
            ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        } else if (arg == "--timing") {
            g_timing = true;
        } else if (arg == "--break-dumps" && i + 1 < argc) {
            breakDumps = argv[++i];
        } else if (action.empty() && arg[0] != '-') {
            action = arg;
        } else {
            return usage();
        }
    }
    if (action.empty() || logDir.empty() == dumpDir.empty() ||
        (!breakDumps.empty() && breakDumps != "no-directory" && breakDumps != "disk-full")) {
        return usage();
    }

    crash::CrashCallback daemonCallback;
    if (!logDir.empty()) {
        dumpDir = logDir + "/crash_dumps";
        prefix = device_daemon::kCrashDumpProcessPrefix;
        daemonCallback = device_daemon::DeviceHelperCrashCallback(logDir);
    }
    // The daemon's start-up order.
    const bool initialized = crash::BreakpadHandler::Initialize(
        dumpDir, "1.1.0.2", prefix, [daemonCallback](const char* path, const char* id, void* context, bool succeeded) {
            return onDump(path, id, context, succeeded, daemonCallback);
        });
    crash::BreakpadHandler::InstallCppExceptionHandlers();
    crash::BreakpadHandler::ForceReinstallSignalHandlers();
    std::printf("Initialize=%d\n", initialized ? 1 : 0);
    std::fflush(stdout);

    for (int i = 0; i < threads; ++i) {
        pthread_t thread;
        pthread_create(&thread, nullptr, parkedWorkerMain, nullptr);
        pthread_detach(thread);
    }
    while (g_waitingWorkers.load() < threads) {
        ::usleep(1000);
    }
    if (breakDumps == "no-directory") {
        std::filesystem::remove_all(dumpDir);
    } else if (breakDumps == "disk-full") {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    return runAction(action);
}
