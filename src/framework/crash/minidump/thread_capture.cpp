// Signal-safe code: runs inside the crash signal handler and the dump helper
// process. No allocation, no locks, no logging.

#include "thread_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "signal_safe.h"

namespace crash::minidump {
namespace {

// Collects thread registers in the dump's context format, either from a saved user context or by
// stopping threads with ptrace. stopAndCaptureThreads lists /proc/PID/task and has stopAndCapture
// seize, interrupt and wait for each chosen thread, then copy its registers through
// contextFromPtrace. Captured threads stay stopped until releaseThreads detaches them, using the
// thread id and pending signal kept in the snapshot. ptrace ties a traced thread to the thread
// that attached to it, so capture and release must run on the same one. Both converters zero the
// context first and set the floating-point flag only when that state is available.
void contextFromPtrace(const user_regs_struct& r, const user_fpregs_struct* fp, format::ContextAmd64& c)
{
    std::memset(&c, 0, sizeof c);
    c.contextFlags = format::kContextControl | format::kContextInteger | format::kContextSegments;
    c.rax = r.rax;
    c.rbx = r.rbx;
    c.rcx = r.rcx;
    c.rdx = r.rdx;
    c.rsi = r.rsi;
    c.rdi = r.rdi;
    c.rbp = r.rbp;
    c.rsp = r.rsp;
    c.r8 = r.r8;
    c.r9 = r.r9;
    c.r10 = r.r10;
    c.r11 = r.r11;
    c.r12 = r.r12;
    c.r13 = r.r13;
    c.r14 = r.r14;
    c.r15 = r.r15;
    c.rip = r.rip;
    c.eflags = static_cast<uint32_t>(r.eflags);
    c.cs = static_cast<uint16_t>(r.cs);
    c.ss = static_cast<uint16_t>(r.ss);
    c.ds = static_cast<uint16_t>(r.ds);
    c.es = static_cast<uint16_t>(r.es);
    c.fs = static_cast<uint16_t>(r.fs);
    c.gs = static_cast<uint16_t>(r.gs);
    if (fp != nullptr) {
        static_assert(sizeof(user_fpregs_struct) == sizeof c.fxsave);
        c.contextFlags |= format::kContextFloatingPoint;
        std::memcpy(c.fxsave, fp, sizeof c.fxsave);
        c.mxcsr = fp->mxcsr;
    }
}

// Stops one thread and records it. False when it could not be stopped (then
// it is not traced any more).
bool stopAndCapture(pid_t threadId, ThreadSnapshot& out)
{
    // Seizing attaches without stopping the thread; the interrupt below asks for the stop, and the
    // wait confirms it before registers are read.
    if (::ptrace(PTRACE_SEIZE, threadId, nullptr, nullptr) != 0) {
        return false;
    }
    if (::ptrace(PTRACE_INTERRUPT, threadId, nullptr, nullptr) != 0) {
        ::ptrace(PTRACE_DETACH, threadId, nullptr, nullptr);
        return false;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(threadId, &status, __WALL);
    } while (waited < 0 && errno == EINTR);
    if (waited != threadId || !WIFSTOPPED(status)) {
        return false;  // gone meanwhile
    }
    // The interrupt shows as an event stop; any other stop is a signal that
    // was about to be delivered and must be handed back on release.
    const bool interruptStop = (status >> 16) == PTRACE_EVENT_STOP;
    // An event stop carries a stop signal of its own that must not be injected, so it is recorded
    // as 0. With SIGUSR1 about to be delivered, status >> 16 is 0 and SIGUSR1 is kept for the
    // detach.
    out.pendingSignal = interruptStop ? 0 : WSTOPSIG(status);
    out.threadId = threadId;

    user_regs_struct regs;
    // On failure the thread is detached here, because releaseThreads sees only the threads that
    // were recorded.
    if (::ptrace(PTRACE_GETREGS, threadId, nullptr, &regs) != 0) {
        ::ptrace(PTRACE_DETACH, threadId, nullptr, reinterpret_cast<void*>(static_cast<long>(out.pendingSignal)));
        return false;
    }
    user_fpregs_struct fp;
    // Missing floating-point state does not fail the capture; the context then goes without that
    // part and its flag.
    const bool haveFp = ::ptrace(PTRACE_GETFPREGS, threadId, nullptr, &fp) == 0;
    contextFromPtrace(regs, haveFp ? &fp : nullptr, out.context);
    return true;
}

// Returns 0 for a name that is not purely digits, such as "." and "..", which the caller then
// skips.
pid_t parseThreadId(const char* name)
{
    pid_t id = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return 0;
        }
        id = id * 10 + (*name - '0');
    }
    return id;
}

// getdents64's record, declared here since glibc names it only with _GNU_SOURCE tricks.
struct LinuxDirent64 {
    uint64_t inode;
    int64_t offset;
    unsigned short recordLength;
    unsigned char type;
    char name[];
};

}  // namespace

void contextFromUcontext(const ucontext_t& uc, format::ContextAmd64& c)
{
    std::memset(&c, 0, sizeof c);
    c.contextFlags = format::kContextControl | format::kContextInteger | format::kContextSegments;
    const greg_t* g = uc.uc_mcontext.gregs;
    c.rax = static_cast<uint64_t>(g[REG_RAX]);
    c.rbx = static_cast<uint64_t>(g[REG_RBX]);
    c.rcx = static_cast<uint64_t>(g[REG_RCX]);
    c.rdx = static_cast<uint64_t>(g[REG_RDX]);
    c.rsi = static_cast<uint64_t>(g[REG_RSI]);
    c.rdi = static_cast<uint64_t>(g[REG_RDI]);
    c.rbp = static_cast<uint64_t>(g[REG_RBP]);
    c.rsp = static_cast<uint64_t>(g[REG_RSP]);
    c.r8 = static_cast<uint64_t>(g[REG_R8]);
    c.r9 = static_cast<uint64_t>(g[REG_R9]);
    c.r10 = static_cast<uint64_t>(g[REG_R10]);
    c.r11 = static_cast<uint64_t>(g[REG_R11]);
    c.r12 = static_cast<uint64_t>(g[REG_R12]);
    c.r13 = static_cast<uint64_t>(g[REG_R13]);
    c.r14 = static_cast<uint64_t>(g[REG_R14]);
    c.r15 = static_cast<uint64_t>(g[REG_R15]);
    c.rip = static_cast<uint64_t>(g[REG_RIP]);
    c.eflags = static_cast<uint32_t>(g[REG_EFL]);
    // cs, gs, fs and ss packed into one word, 16 bits each.
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    // For 0x002b000000000033 this gives cs 0x33, gs 0, fs 0 and ss 0x2b. The word has no ds or es,
    // which stay 0 from the memset.
    c.cs = static_cast<uint16_t>(segments & 0xffff);
    c.gs = static_cast<uint16_t>((segments >> 16) & 0xffff);
    c.fs = static_cast<uint16_t>((segments >> 32) & 0xffff);
    c.ss = static_cast<uint16_t>((segments >> 48) & 0xffff);
    if (uc.uc_mcontext.fpregs != nullptr) {
        c.contextFlags |= format::kContextFloatingPoint;
        std::memcpy(c.fxsave, uc.uc_mcontext.fpregs, sizeof c.fxsave);
        c.mxcsr = uc.uc_mcontext.fpregs->mxcsr;
    }
}

std::size_t stopAndCaptureThreads(pid_t pid, pid_t skipThreadId, ThreadSnapshot* out, std::size_t capacity)
{
    char path[64];
    FixedText text(path, sizeof path);
    text.append("/proc/").appendDecimal(static_cast<uint64_t>(pid)).append("/task");
    const int dirFd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return 0;
    }
    std::size_t count = 0;
    alignas(8) char entries[4096];
    for (;;) {
        // The raw call fills a stack buffer, where opendir would allocate. One call can return
        // several records, and 0 marks the end.
        const long got = ::syscall(SYS_getdents64, dirFd, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + offset);
            // Advanced before the `continue` below, since otherwise a skipped entry would be read
            // forever.
            offset += entry->recordLength;
            const pid_t threadId = parseThreadId(entry->name);
            // Once the array is full, the remaining threads are passed over and keep running.
            if (threadId <= 0 || threadId == skipThreadId || count >= capacity) {
                continue;
            }
            // The count moves only on success, so the next thread overwrites a failed slot and the
            // array has no gaps.
            if (stopAndCapture(threadId, out[count])) {
                ++count;
            }
        }
    }
    ::close(dirFd);
    return count;
}

void releaseThreads(const ThreadSnapshot* threads, std::size_t count)
{
    // The detach delivers the signal passed to it, and 0 delivers none.
    for (std::size_t i = 0; i < count; ++i) {
        ::ptrace(PTRACE_DETACH, threads[i].threadId, nullptr,
                 reinterpret_cast<void*>(static_cast<long>(threads[i].pendingSignal)));
    }
}

}  // namespace crash::minidump
