// Signal-safe code: from crashSignalHandler() on, nothing may allocate (no
// new, malloc, std::string or containers), take a lock (no stdio, iostreams,
// mutexes) or log. The crash path uses only async-signal-safe system calls,
// the stack and memory the constructor reserved. The constructor and the
// destructor run at start-up and may do anything.

#include "exception_handler.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "signal_safe.h"

namespace crash::minidump {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS, SIGTRAP};
constexpr std::size_t kSignalCount = sizeof kCrashSignals / sizeof kCrashSignals[0];

// The writer's workspace: the maps text, the parsed mappings, copy buffers.
constexpr std::size_t kWorkspaceBytes = 16 << 20;
constexpr std::size_t kHelperStackBytes = 256 << 10;
// The signal handler runs on this stack on the installing thread, so that a
// stack overflow there can still be dumped; the handler and the callbacks
// need far less.
constexpr std::size_t kAltStackBytes = 256 << 10;
constexpr std::size_t kIdLength = 36;  // a UUID text

// Process-wide state of the crash path. Written by the constructor and the
// destructor (start-up, main thread); read by the signal handler.
std::atomic<ExceptionHandler*> g_installedHandler{nullptr};
struct sigaction g_previousActions[kSignalCount];
std::atomic<bool> g_handlersInstalled{false};
// The thread that is writing a dump, 0 when none: one dump at a time.
std::atomic<pid_t> g_dumpingThread{0};
// Allocated on first install and kept for the life of the process.
void* g_altStack = nullptr;

enum class Claim { Acquired, Nested };

// Waits until no other thread is writing a dump and claims the writer for
// `self`. Nested: `self` already holds it (a crash inside our own dump, or a
// dump requested from a dump callback).
Claim claimDumpSlot(pid_t self)
{
    for (;;) {
        pid_t expected = 0;
        if (g_dumpingThread.compare_exchange_strong(expected, self)) {
            return Claim::Acquired;
        }
        if (expected == self) {
            return Claim::Nested;
        }
        sleepMilliseconds(1);
    }
}

void releaseDumpSlot()
{
    g_dumpingThread.store(0);
}

void restorePreviousHandlers()
{
    if (!g_handlersInstalled.exchange(false)) {
        return;
    }
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        ::sigaction(kCrashSignals[i], &g_previousActions[i], nullptr);
    }
}

void installDefaultHandlers()
{
    g_handlersInstalled.store(false);
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

void crashSignalHandler(int signal, siginfo_t* info, void* ucontext)
{
    const int savedErrno = errno;
    const pid_t self = currentThreadId();
    bool handled = false;
    bool nested = false;
    if (claimDumpSlot(self) == Claim::Acquired) {
        ExceptionHandler* handler = g_installedHandler.load();
        if (handler != nullptr) {
            handled = handler->handleSignal(signal, info, ucontext);
        }
        // The slot stays claimed: the process is ending, and any other thread
        // that crashes now waits for that instead of writing a second dump.
    } else {
        nested = true;  // crashed while writing a dump
    }
    if (handled || nested) {
        installDefaultHandlers();
    } else {
        restorePreviousHandlers();
    }
    // A fault happens again when the instruction is retried on return; a
    // signal that was sent (kill, raise, abort) or a breakpoint trap (the
    // instruction after it would run) has to be sent again. It is blocked
    // until this handler returns.
    if (info->si_code <= 0 || signal == SIGABRT || signal == SIGTRAP) {
        if (::syscall(SYS_tgkill, ::getpid(), self, signal) < 0) {
            ::_exit(1);
        }
    }
    errno = savedErrno;
}

void installAltStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackBytes) {
        return;
    }
    if (g_altStack == nullptr) {
        void* stack = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack == MAP_FAILED) {
            return;  // overflows on this thread then go without a dump
        }
        g_altStack = stack;
    }
    stack_t ours{};
    ours.ss_sp = g_altStack;
    ours.ss_size = kAltStackBytes;
    ::sigaltstack(&ours, nullptr);
}

void installCrashHandlers()
{
    installAltStack();
    struct sigaction action { };
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) {
        sigaddset(&action.sa_mask, signal);  // no crash signal interrupts the dump
    }
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        ::sigaction(kCrashSignals[i], &action, &g_previousActions[i]);
    }
    g_handlersInstalled.store(true);
}

void* reserve(std::size_t bytes, int extraFlags)
{
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "mmap");
    }
    return memory;
}

// A random (version 4) UUID as 36 lower-case characters and a NUL.
void makeDumpId(char out[kIdLength + 1])
{
    uint8_t bytes[16];
    if (::syscall(SYS_getrandom, bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<long>(sizeof bytes)) {
        // No entropy yet (early boot): time, pid and thread id still make
        // the name unique enough; O_EXCL refuses a clash anyway.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                     (static_cast<uint64_t>(::getpid()) << 48) ^ static_cast<uint64_t>(currentThreadId());
        for (uint8_t& b : bytes) {
            x ^= x >> 33;
            x *= 0xff51afd7ed558ccdULL;
            x ^= x >> 29;
            b = static_cast<uint8_t>(x);
        }
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t k = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[k++] = '-';
        }
        out[k++] = kHex[bytes[i] >> 4];
        out[k++] = kHex[bytes[i] & 0xf];
    }
    out[k] = '\0';
}

bool endsWithSlash(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

}  // namespace

// What the helper process is told; it reads its own copy.
struct ExceptionHandler::HelperJob {
    ExceptionHandler* handler;
    DumpRequest request;
    int fd;
    int goPipe[2];
};

ExceptionHandler::ExceptionHandler(const std::string& dumpDirectory, FilterCallback filter, MinidumpCallback callback,
                                   void* callbackContext, bool installHandler)
    : dumpDirectory_(dumpDirectory), filter_(filter), callback_(callback), callbackContext_(callbackContext),
      installed_(installHandler)
{
    if (dumpDirectory_.size() + 1 + kIdLength + 4 >= PATH_MAX) {
        throw std::invalid_argument("dump directory name too long: " + dumpDirectory_);
    }
    if (installed_ && g_installedHandler.load() != nullptr) {
        throw std::logic_error("another crash handler is installed");
    }
    describeSystem(system_);
    // Address space only: pages are taken when a dump first touches them.
    memorySize_ = sizeof(ThreadSnapshot) * kMaxThreads + kWorkspaceBytes;
    memory_ = reserve(memorySize_, MAP_NORESERVE);
    threads_ = static_cast<ThreadSnapshot*>(memory_);
    try {
        helperStack_ = reserve(kHelperStackBytes, 0);
    } catch (...) {
        ::munmap(memory_, memorySize_);
        throw;
    }
    if (installed_) {
        g_installedHandler.store(this);
        installCrashHandlers();
    }
}

ExceptionHandler::~ExceptionHandler()
{
    const pid_t self = currentThreadId();
    const bool claimed = claimDumpSlot(self) == Claim::Acquired;
    if (installed_ && g_installedHandler.load() == this) {
        g_installedHandler.store(nullptr);
        restorePreviousHandlers();
    }
    if (claimed) {
        releaseDumpSlot();
    }
    ::munmap(helperStack_, kHelperStackBytes);
    ::munmap(memory_, memorySize_);
}

bool ExceptionHandler::handleSignal(int signal, siginfo_t* info, void* ucontext)
{
    if (filter_ != nullptr && !filter_(callbackContext_)) {
        return false;
    }
    ThreadSnapshot& crashing = threads_[0];
    crashing.threadId = currentThreadId();
    crashing.pendingSignal = 0;
    contextFromUcontext(*static_cast<const ucontext_t*>(ucontext), crashing.context);
    DumpRequest request;
    request.processId = ::getpid();
    request.exceptionThreadId = crashing.threadId;
    request.exceptionCode = static_cast<uint32_t>(signal);
    request.exceptionFlags = static_cast<uint32_t>(info->si_code);
    // Only a fault carries an address; a sent signal's fields hold the sender.
    request.exceptionAddress = info->si_code > 0 ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    return generateDump(request);
}

bool ExceptionHandler::WriteMinidump()
{
    const pid_t self = currentThreadId();
    if (claimDumpSlot(self) == Claim::Nested) {
        return false;
    }
    ucontext_t context;
    ::getcontext(&context);
    ThreadSnapshot& requesting = threads_[0];
    requesting.threadId = self;
    requesting.pendingSignal = 0;
    contextFromUcontext(context, requesting.context);
    DumpRequest request;
    request.processId = ::getpid();
    request.exceptionThreadId = self;
    request.exceptionCode = format::kExceptionCodeDumpRequested;
    request.exceptionAddress = requesting.context.rip;
    const bool result = generateDump(request);
    releaseDumpSlot();
    return result;
}

bool ExceptionHandler::generateDump(DumpRequest& request)
{
    char id[kIdLength + 1];
    makeDumpId(id);
    char path[PATH_MAX];
    FixedText text(path, sizeof path);
    text.append(dumpDirectory_.c_str(), dumpDirectory_.size());
    if (!dumpDirectory_.empty() && !endsWithSlash(dumpDirectory_)) {
        text.append("/");
    }
    text.append(id).append(".dmp");

    bool written = false;
    const int fd = text.truncated() ? -1 : ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        written = writeWithHelper(request, fd) || writeInProcess(request, fd);
        ::close(fd);
    }
    // Give back the pages the dump touched (a requested dump leaves the
    // process running).
    ::madvise(memory_, memorySize_, MADV_DONTNEED);
    if (callback_ != nullptr) {
        return callback_(dumpDirectory_.c_str(), id, callbackContext_, written);
    }
    return written;
}

int ExceptionHandler::helperMain(void* argument)
{
    // A copy of the parent's address space: `job` and the handler's memory
    // are this process's own from here on. The helper ends by returning its
    // status to clone(), which ends the process with it.
    HelperJob& job = *static_cast<HelperJob*>(argument);
    ::close(job.goPipe[1]);
    char go = 0;
    if (::read(job.goPipe[0], &go, 1) != 1) {
        return 2;
    }
    DumpRequest request = job.request;
    ThreadSnapshot* threads = job.handler->threads_;
    uint64_t probe = 0;
    if (!readProcessMemory(request.processId, threads[0].context.rsp, &probe, sizeof probe)) {
        return 3;  // the parent may not be read (not dumpable): it writes alone
    }
    const std::size_t others =
        stopAndCaptureThreads(request.processId, request.exceptionThreadId, threads + 1, kMaxThreads - 1);
    request.threads = threads;
    request.threadCount = 1 + others;
    Workspace workspace(static_cast<char*>(job.handler->memory_) + sizeof(ThreadSnapshot) * kMaxThreads,
                        kWorkspaceBytes);
    const bool ok = writeMinidump(job.fd, request, job.handler->system_, workspace);
    releaseThreads(threads + 1, others);
    return ok ? 0 : 1;
}

bool ExceptionHandler::writeWithHelper(DumpRequest& request, int fd)
{
    HelperJob job{this, request, fd, {-1, -1}};
    if (::pipe2(job.goPipe, O_CLOEXEC) != 0) {
        return false;
    }
    // No CLONE_VM: the helper gets a snapshot of memory and cannot disturb
    // ours. No exit signal; CLONE_UNTRACED keeps a tracer off it.
    const pid_t child = ::clone(helperMain, static_cast<char*>(helperStack_) + kHelperStackBytes, CLONE_UNTRACED, &job);
    if (child < 0) {
        ::close(job.goPipe[0]);
        ::close(job.goPipe[1]);
        return false;
    }
    // Where Yama restricts ptrace to descendants, the helper (a child) still
    // needs leave to trace its parent.
    ::prctl(PR_SET_PTRACER, child, 0, 0, 0);
    const char go = 'g';
    (void)!::write(job.goPipe[1], &go, 1);
    ::close(job.goPipe[0]);
    ::close(job.goPipe[1]);
    int status = 0;
    while (::waitpid(child, &status, __WALL) < 0 && errno == EINTR) {
    }
    ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ExceptionHandler::writeInProcess(DumpRequest& request, int fd)
{
    if (::ftruncate(fd, 0) != 0) {
        return false;
    }
    request.threads = threads_;
    request.threadCount = 1;
    Workspace workspace(static_cast<char*>(memory_) + sizeof(ThreadSnapshot) * kMaxThreads, kWorkspaceBytes);
    return writeMinidump(fd, request, system_, workspace);
}

bool isDebuggerAttached()
{
    char status[4096];
    const ssize_t length = readWholeFile("/proc/self/status", status, sizeof status - 1);
    if (length <= 0) {
        return false;
    }
    status[length] = '\0';
    const char* line = std::strstr(status, "\nTracerPid:");
    if (line == nullptr) {
        return false;
    }
    line += std::strlen("\nTracerPid:");
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    return *line >= '1' && *line <= '9';
}

}  // namespace crash::minidump
