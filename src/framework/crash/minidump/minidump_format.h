#pragma once
// Signal-safe code: included by the crash signal handler. Nothing here may
// allocate, take a lock or log.
//
// The on-disk layout of a minidump for Linux on x86-64, as debuggers (lldb)
// and crash processors read it: little-endian, packed, 32-bit file offsets
// ("RVAs") from the start of the file. Only the streams this writer produces
// are described.

#include <cstddef>
#include <cstdint>

#if !defined(__x86_64__)
#error "The minidump writer records x86-64 thread contexts only; another architecture needs its own context layout."
#endif

namespace crash::minidump::format {

inline constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
inline constexpr uint32_t kVersion = 0xa793;

// Stream types.
inline constexpr uint32_t kThreadListStream = 3;
inline constexpr uint32_t kModuleListStream = 4;
inline constexpr uint32_t kMemoryListStream = 5;
inline constexpr uint32_t kExceptionStream = 6;
inline constexpr uint32_t kSystemInfoStream = 7;
// Streams in the range that crash processors reserve for Linux dumps.
inline constexpr uint32_t kDumperInfoStream = 0x47670001;  // which thread wrote, which asked
inline constexpr uint32_t kLinuxProcStatusStream = 0x47670004;  // /proc/PID/status
inline constexpr uint32_t kLinuxCmdLineStream = 0x47670006;  // /proc/PID/cmdline
inline constexpr uint32_t kLinuxAuxvStream = 0x47670008;  // /proc/PID/auxv
inline constexpr uint32_t kLinuxMapsStream = 0x47670009;  // /proc/PID/maps

inline constexpr uint16_t kArchitectureAmd64 = 9;
inline constexpr uint32_t kPlatformLinux = 0x8201;

// Code-view record of an ELF module: this signature, then the GNU build id.
inline constexpr uint32_t kCvElfSignature = 0x4270454c;  // "LEpB"

// Exception code of a dump written on request rather than for a signal.
inline constexpr uint32_t kExceptionCodeDumpRequested = 0xffffffff;

// Validity bits of the dumper-info stream.
inline constexpr uint32_t kDumperInfoHasRequestingThread = 2;

// Flags of an x86-64 thread context: which parts are filled in.
inline constexpr uint32_t kContextAmd64 = 0x00100000;
inline constexpr uint32_t kContextControl = kContextAmd64 | 0x1;  // rip, rsp, rbp, eflags, cs, ss
inline constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
inline constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
inline constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;  // the fxsave area

#pragma pack(push, 1)

struct Location {
    uint32_t dataSize;
    uint32_t rva;
};

struct Header {
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t streamDirectoryRva;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint64_t flags;
};

struct DirectoryEntry {
    uint32_t streamType;
    Location location;
};

struct MemoryDescriptor {
    uint64_t startAddress;
    Location memory;
};

struct Thread {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t threadEnvironmentBlock;
    MemoryDescriptor stack;
    Location context;
};

struct Module {
    uint64_t baseOfImage;
    uint32_t sizeOfImage;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint32_t moduleNameRva;
    uint32_t versionInfo[13];
    Location cvRecord;
    Location miscRecord;
    uint64_t reserved0;
    uint64_t reserved1;
};

struct ExceptionStream {
    uint32_t threadId;
    uint32_t alignment0;
    uint32_t exceptionCode;  // the signal number, or kExceptionCodeDumpRequested
    uint32_t exceptionFlags;  // the signal's si_code
    uint64_t exceptionRecord;
    uint64_t exceptionAddress;
    uint32_t numberParameters;
    uint32_t alignment1;
    uint64_t exceptionInformation[15];
    Location threadContext;
};

struct SystemInfo {
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t numberOfProcessors;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedCpuFeatures;
};

struct DumperInfo {
    uint32_t validity;
    uint32_t dumpThreadId;
    uint32_t requestingThreadId;
};

struct ContextAmd64 {
    uint64_t parameterHome[6];
    uint32_t contextFlags;
    uint32_t mxcsr;
    uint16_t cs, ds, es, fs, gs, ss;
    uint32_t eflags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t fxsave[512];
    uint8_t vectorRegister[26 * 16];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip;
    uint64_t lastBranchFromRip;
    uint64_t lastExceptionToRip;
    uint64_t lastExceptionFromRip;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(DirectoryEntry) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(DumperInfo) == 12);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, contextFlags) == 0x30);
static_assert(offsetof(ContextAmd64, rax) == 0x78);
static_assert(offsetof(ContextAmd64, rip) == 0xf8);
static_assert(offsetof(ContextAmd64, fxsave) == 0x100);

}  // namespace crash::minidump::format
