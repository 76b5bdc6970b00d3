#pragma once
// Signal-safe code: used by the crash signal handler and the dump helper
// process. No allocation, no locks, no logging.
//
// Thread registers for the dump: the crashing (or requesting) thread's from
// the context the kernel saved for the signal or from getcontext(3), every
// other thread's through ptrace from the helper process while it is stopped.

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>

#include "minidump_format.h"

namespace crash::minidump {

struct ThreadSnapshot {
    pid_t threadId = 0;
    // A signal that arrived while the thread was held; handed back on release.
    int pendingSignal = 0;
    format::ContextAmd64 context;
};

// Fills `out` from a saved user context (general registers and the fxsave area).
void contextFromUcontext(const ucontext_t& uc, format::ContextAmd64& out);

// Stops every thread of process `pid` other than `skipThreadId`, one by one
// (PTRACE_SEIZE + PTRACE_INTERRUPT), and records its registers into `out`, at
// most `capacity` of them. Threads that cannot be stopped (exited meanwhile,
// or no permission) are left out. Returns the count recorded; those threads
// stay stopped until releaseThreads(). Called only by the helper process.
std::size_t stopAndCaptureThreads(pid_t pid, pid_t skipThreadId, ThreadSnapshot* out, std::size_t capacity);

// Lets the threads stopped by stopAndCaptureThreads() run again.
void releaseThreads(const ThreadSnapshot* threads, std::size_t count);

}  // namespace crash::minidump
