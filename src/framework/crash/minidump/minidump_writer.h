#pragma once
// Signal-safe code: writeMinidump() runs inside the crash signal handler or
// in the dump helper process. Nothing it reaches may allocate, take a lock or
// log; it works in a Workspace reserved before any crash and on the stack.
// describeSystem() is the exception: it runs when the handler is installed.
//
// Writes one minidump file: the thread list (registers and stack of each
// thread), the memory list (those stacks and the code around the faulting
// instruction), the exception record, the module list (every mapped ELF file
// with its GNU build id), the system description and, from /proc, the maps,
// status, command line and auxiliary vector of the process.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "minidump_format.h"
#include "thread_capture.h"

namespace crash::minidump {

// A bump allocator over memory reserved up front. Nothing is freed piecemeal;
// reset() forgets everything.
class Workspace {
public:
    Workspace(void* base, std::size_t size);

    // 16-byte aligned block of `bytes`, or null when the workspace is full.
    void* allocate(std::size_t bytes);
    // Gives back the unused end of the block `last` returned by the latest
    // allocate(), which keeps its first `usedBytes`.
    void shrinkLast(void* last, std::size_t usedBytes);
    void reset() { used_ = 0; }

private:
    char* base_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// What the dump says about the machine; gathered when the handler is
// installed (uname, sysconf, cpuid), so the crash path only copies it.
struct SystemDescription {
    format::SystemInfo info{};
    char osDescription[256] = {};  // "Linux <release> <version> <machine>"
};

// Not signal-safe: call at install time.
void describeSystem(SystemDescription& out);

struct DumpRequest {
    pid_t processId = 0;
    // The crashing thread, or the one that asked for the dump.
    pid_t exceptionThreadId = 0;
    // The signal number (or kExceptionCodeDumpRequested), its si_code and the
    // faulting address.
    uint32_t exceptionCode = 0;
    uint32_t exceptionFlags = 0;
    uint64_t exceptionAddress = 0;
    // Every thread to record; threads[0] is the exception thread.
    const ThreadSnapshot* threads = nullptr;
    std::size_t threadCount = 0;
};

// Most bytes of one thread's stack that go into the dump, counted from its
// stack pointer towards the stack's base (the innermost frames).
inline constexpr std::size_t kMaxStackBytesPerThread = 256 * 1024;

// Writes the dump of `request.processId` (read through process_vm_readv, so it
// may be the caller itself) into `fd`, which must be empty. Memory that cannot
// be read stays zero in the file. False when the file cannot be written or
// the workspace is too small for the process's mappings.
bool writeMinidump(int fd, const DumpRequest& request, const SystemDescription& system, Workspace& workspace);

}  // namespace crash::minidump
