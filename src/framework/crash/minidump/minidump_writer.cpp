// Signal-safe code: writeMinidump() and everything it calls run inside the
// crash signal handler or the dump helper process. No allocation, no locks,
// no logging: memory comes from the Workspace or the stack, output goes
// straight to the file with pwrite. (describeSystem() runs at install time.)

#include "minidump_writer.h"

#include <cpuid.h>
#include <elf.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "proc_maps.h"
#include "signal_safe.h"

namespace crash::minidump {

Workspace::Workspace(void* base, std::size_t size) : base_(static_cast<char*>(base)), size_(base == nullptr ? 0 : size)
{
}

void* Workspace::allocate(std::size_t bytes)
{
    const std::size_t offset = (used_ + 15) & ~std::size_t{15};
    if (offset > size_ || bytes > size_ - offset) {
        return nullptr;
    }
    used_ = offset + bytes;
    return base_ + offset;
}

void Workspace::shrinkLast(void* last, std::size_t usedBytes)
{
    used_ = static_cast<std::size_t>(static_cast<char*>(last) - base_) + usedBytes;
}

void describeSystem(SystemDescription& out)
{
    format::SystemInfo& si = out.info;
    si = format::SystemInfo{};
    si.processorArchitecture = format::kArchitectureAmd64;
    si.platformId = format::kPlatformLinux;
    const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
    si.numberOfProcessors = static_cast<uint8_t>(processors > 255 ? 255 : (processors < 1 ? 1 : processors));
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        si.vendorId[0] = b;  // "Genu" "ineI" "ntel": ebx, edx, ecx
        si.vendorId[1] = d;
        si.vendorId[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        si.versionInformation = a;
        si.featureInformation = d;
        uint32_t family = (a >> 8) & 0xf;
        uint32_t model = (a >> 4) & 0xf;
        if (family == 0xf) {
            family += (a >> 20) & 0xff;
        }
        if (family >= 6) {
            model += ((a >> 16) & 0xf) << 4;
        }
        si.processorLevel = static_cast<uint16_t>(family);
        si.processorRevision = static_cast<uint16_t>((model << 8) | (a & 0xf));
    }
    FixedText text(out.osDescription, sizeof out.osDescription);
    struct utsname names { };
    if (::uname(&names) == 0) {
        // "6.1.0-18-amd64" gives 6, 1 and 0. (Parsed into locals: the packed
        // fields may not be reached through aligned pointers.)
        const char* release = names.release;
        uint32_t parts[3] = {};
        for (uint32_t& part : parts) {
            for (; *release >= '0' && *release <= '9'; ++release) {
                part = part * 10 + static_cast<uint32_t>(*release - '0');
            }
            if (*release != '.') {
                break;
            }
            ++release;
        }
        si.majorVersion = parts[0];
        si.minorVersion = parts[1];
        si.buildNumber = parts[2];
        text.append(names.sysname).append(" ").append(names.release).append(" ");
        text.append(names.version).append(" ").append(names.machine);
    }
}

namespace {

constexpr std::size_t kMaxMapsBytes = 4 << 20;
constexpr std::size_t kMaxMappings = 32768;
constexpr std::size_t kMaxProcFileBytes = 256 << 10;
constexpr std::size_t kCopyChunk = 64 << 10;
constexpr std::size_t kCodeBytesAroundIp = 256;
// A stack pointer this far below a stack mapping (a thread that overflowed its
// stack into the guard area) still finds that stack.
constexpr uint64_t kStackSearchGap = 1 << 20;
constexpr std::size_t kRedZone = 128;
constexpr std::size_t kMaxStreams = 16;

// The dump file, laid out as it is written: reserve() hands out 8-byte aligned
// offsets, put() fills them. The first failure sticks.
class DumpFile {
public:
    explicit DumpFile(int fd) : fd_(fd) { }

    uint32_t reserve(std::size_t bytes)
    {
        end_ = (end_ + 7) & ~uint64_t{7};
        const uint64_t offset = end_;
        end_ += bytes;
        if (end_ > UINT32_MAX) {
            ok_ = false;
        }
        return static_cast<uint32_t>(offset);
    }

    void put(uint64_t offset, const void* data, std::size_t bytes)
    {
        if (ok_ && bytes > 0 && !writeAllAt(fd_, data, bytes, offset)) {
            ok_ = false;
        }
    }

    format::Location append(const void* data, std::size_t bytes)
    {
        const uint32_t offset = reserve(bytes);
        put(offset, data, bytes);
        return {static_cast<uint32_t>(bytes), offset};
    }

    // A counted array: its 32-bit element count, then the elements.
    format::Location appendList(const void* elements, uint32_t count, std::size_t elementSize)
    {
        const std::size_t bytes = 4 + static_cast<std::size_t>(count) * elementSize;
        const uint32_t offset = reserve(bytes);
        put(offset, &count, 4);
        put(offset + 4, elements, bytes - 4);
        return {static_cast<uint32_t>(bytes), offset};
    }

    // `bytes` of process `pid` at `address`, copied through `scratch`;
    // unreadable parts stay zero (the file is extended over them).
    format::Location appendMemory(pid_t pid, uint64_t address, std::size_t bytes, char* scratch)
    {
        const uint32_t offset = reserve(bytes);
        for (std::size_t done = 0; done < bytes;) {
            const std::size_t chunk = bytes - done < kCopyChunk ? bytes - done : kCopyChunk;
            if (readProcessMemory(pid, address + done, scratch, chunk)) {
                put(offset + done, scratch, chunk);
            }
            done += chunk;
        }
        return {static_cast<uint32_t>(bytes), offset};
    }

    // A length-prefixed UTF-16LE string with its terminator, from UTF-8.
    uint32_t appendString(const char* text, std::size_t length);

    // Sets the file's length to cover what was reserved, even where reads
    // failed and nothing was written.
    bool finish()
    {
        if (ok_ && ::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
            ok_ = false;
        }
        return ok_;
    }

    bool ok() const { return ok_; }

private:
    int fd_;
    uint64_t end_ = 0;
    bool ok_ = true;
};

// Decodes one UTF-8 sequence at text[*index] (advancing it); malformed bytes
// come out as themselves, so nothing is lost from a path.
uint32_t nextCodePoint(const char* text, std::size_t length, std::size_t* index)
{
    uint32_t c = static_cast<uint8_t>(text[(*index)++]);
    const int extra = c >= 0xf0 ? 3 : (c >= 0xe0 ? 2 : (c >= 0xc0 ? 1 : 0));
    if (extra == 0 || *index + static_cast<std::size_t>(extra) > length) {
        return c;
    }
    uint32_t value = c & (0x3fu >> extra);
    for (int i = 0; i < extra; ++i) {
        value = (value << 6) | (static_cast<uint8_t>(text[*index + static_cast<std::size_t>(i)]) & 0x3f);
    }
    *index += static_cast<std::size_t>(extra);
    return value > 0x10ffff ? 0xfffd : value;
}

uint32_t DumpFile::appendString(const char* text, std::size_t length)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < length;) {
        units += nextCodePoint(text, length, &i) >= 0x10000 ? 2 : 1;
    }
    const uint32_t byteLength = static_cast<uint32_t>(units * 2);
    const uint32_t offset = reserve(4 + byteLength + 2);
    put(offset, &byteLength, 4);
    uint16_t chunk[256];
    std::size_t filled = 0;
    uint64_t at = offset + 4;
    auto flush = [&] {
        put(at, chunk, filled * 2);
        at += filled * 2;
        filled = 0;
    };
    for (std::size_t i = 0; i < length;) {
        uint32_t cp = nextCodePoint(text, length, &i);
        if (filled + 2 > sizeof chunk / sizeof chunk[0]) {
            flush();
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            chunk[filled++] = static_cast<uint16_t>(0xd800 | (cp >> 10));
            chunk[filled++] = static_cast<uint16_t>(0xdc00 | (cp & 0x3ff));
        } else {
            chunk[filled++] = static_cast<uint16_t>(cp);
        }
    }
    chunk[filled++] = 0;
    flush();
    return offset;
}

// Everything the streams are built from, read once at the start.
struct ProcessView {
    const DumpRequest* request = nullptr;
    char* mapsText = nullptr;
    std::size_t mapsLength = 0;
    Mapping* mappings = nullptr;
    std::size_t mappingCount = 0;
    char* scratch = nullptr;  // kCopyChunk bytes
};

struct Streams {
    format::DirectoryEntry entries[kMaxStreams];
    uint32_t count = 0;

    void add(uint32_t type, format::Location location)
    {
        if (count < kMaxStreams) {
            entries[count++] = {type, location};
        }
    }
};

bool readProcessView(const DumpRequest& request, Workspace& workspace, ProcessView& view)
{
    view.request = &request;
    char path[64];
    FixedText text(path, sizeof path);
    text.append("/proc/").appendDecimal(static_cast<uint64_t>(request.processId)).append("/maps");
    view.mapsText = static_cast<char*>(workspace.allocate(kMaxMapsBytes));
    if (view.mapsText == nullptr) {
        return false;
    }
    const ssize_t length = readWholeFile(path, view.mapsText, kMaxMapsBytes);
    view.mapsLength = length > 0 ? static_cast<std::size_t>(length) : 0;
    workspace.shrinkLast(view.mapsText, view.mapsLength);
    view.mappings = static_cast<Mapping*>(workspace.allocate(sizeof(Mapping) * kMaxMappings));
    view.scratch = static_cast<char*>(workspace.allocate(kCopyChunk));
    if (view.mappings == nullptr || view.scratch == nullptr) {
        return false;
    }
    view.mappingCount = parseProcMaps(view.mapsText, view.mapsLength, view.mappings, kMaxMappings);
    return true;
}

// The readable mapping that holds the stack at `sp`: the one containing it,
// or, for a thread that ran past its stack's end into the guard area, the
// nearest readable one above it.
const Mapping* stackMapping(const ProcessView& view, uint64_t sp)
{
    const Mapping* m = findMapping(view.mappings, view.mappingCount, sp);
    if (m != nullptr && m->readable()) {
        return m;
    }
    const Mapping* best = nullptr;
    for (std::size_t i = 0; i < view.mappingCount; ++i) {
        const Mapping& candidate = view.mappings[i];
        if (candidate.readable() && candidate.start > sp && candidate.start - sp <= kStackSearchGap &&
            (best == nullptr || candidate.start < best->start)) {
            best = &candidate;
        }
    }
    return best;
}

// Thread list plus the stacks' memory descriptors (readers look memory up in
// the memory list, not in the thread's own descriptor). Returns the location
// of the exception thread's context.
format::Location writeThreads(DumpFile& file, const ProcessView& view, format::MemoryDescriptor* memory,
                              uint32_t* memoryCount, format::Thread* threads, Streams& streams)
{
    const DumpRequest& request = *view.request;
    format::Location exceptionContext{};
    for (std::size_t i = 0; i < request.threadCount; ++i) {
        const ThreadSnapshot& snapshot = request.threads[i];
        format::Thread& thread = threads[i];
        thread = format::Thread{};
        thread.threadId = static_cast<uint32_t>(snapshot.threadId);
        thread.context = file.append(&snapshot.context, sizeof snapshot.context);
        if (i == 0) {
            exceptionContext = thread.context;
        }
        const uint64_t sp = snapshot.context.rsp;
        const Mapping* m = stackMapping(view, sp);
        if (m == nullptr) {
            continue;
        }
        uint64_t low = sp >= kRedZone ? ((sp - kRedZone) & ~uint64_t{15}) : 0;
        if (low < m->start) {
            low = m->start;
        }
        const uint64_t high = m->end - low > kMaxStackBytesPerThread ? low + kMaxStackBytesPerThread : m->end;
        thread.stack.startAddress = low;
        thread.stack.memory = file.appendMemory(request.processId, low, high - low, view.scratch);
        memory[(*memoryCount)++] = thread.stack;
    }
    streams.add(format::kThreadListStream,
                file.appendList(threads, static_cast<uint32_t>(request.threadCount), sizeof(format::Thread)));
    return exceptionContext;
}

// The code around the exception thread's instruction pointer, so a debugger
// can disassemble where it stopped.
void writeCodeAroundIp(DumpFile& file, const ProcessView& view, format::MemoryDescriptor* memory, uint32_t* memoryCount)
{
    const uint64_t ip = view.request->threads[0].context.rip;
    const Mapping* m = findMapping(view.mappings, view.mappingCount, ip);
    if (m == nullptr || !m->readable()) {
        return;
    }
    const uint64_t half = kCodeBytesAroundIp / 2;
    const uint64_t low = ip - m->start < half ? m->start : ip - half;
    const uint64_t high = m->end - low > kCodeBytesAroundIp ? low + kCodeBytesAroundIp : m->end;
    memory[*memoryCount].startAddress = low;
    memory[*memoryCount].memory = file.appendMemory(view.request->processId, low, high - low, view.scratch);
    ++*memoryCount;
}

void writeException(DumpFile& file, const DumpRequest& request, format::Location context, Streams& streams)
{
    format::ExceptionStream exception{};
    exception.threadId = static_cast<uint32_t>(request.exceptionThreadId);
    exception.exceptionCode = request.exceptionCode;
    exception.exceptionFlags = request.exceptionFlags;
    exception.exceptionAddress = request.exceptionAddress;
    exception.threadContext = context;
    streams.add(format::kExceptionStream, file.append(&exception, sizeof exception));
}

// The GNU build id from the PT_NOTE segments of the ELF image mapped at
// `base`. Returns its length in bytes, 0 when there is none.
std::size_t readBuildId(pid_t pid, uint64_t base, uint8_t* out, std::size_t capacity)
{
    Elf64_Ehdr header;
    if (!readProcessMemory(pid, base, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 64) {
        return 0;
    }
    Elf64_Phdr segments[64];
    if (!readProcessMemory(pid, base + header.e_phoff, segments, header.e_phnum * sizeof(Elf64_Phdr))) {
        return 0;
    }
    // Segment addresses are relative to the load bias, which the first
    // loadable segment ties to the mapping at file offset 0.
    uint64_t bias = base;
    for (int i = 0; i < header.e_phnum; ++i) {
        if (segments[i].p_type == PT_LOAD) {
            bias = base - (segments[i].p_vaddr - segments[i].p_offset);
            break;
        }
    }
    for (int i = 0; i < header.e_phnum; ++i) {
        if (segments[i].p_type != PT_NOTE) {
            continue;
        }
        alignas(4) uint8_t notes[1024];
        const std::size_t length = segments[i].p_filesz < sizeof notes ? segments[i].p_filesz : sizeof notes;
        if (!readProcessMemory(pid, bias + segments[i].p_vaddr, notes, length)) {
            continue;
        }
        for (std::size_t offset = 0; offset + sizeof(Elf64_Nhdr) <= length;) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes + offset, sizeof note);
            const std::size_t name = offset + sizeof note;
            const std::size_t desc = name + ((note.n_namesz + 3) & ~3u);
            const std::size_t next = desc + ((note.n_descsz + 3) & ~3u);
            if (next > length) {
                break;
            }
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0 &&
                note.n_descsz <= capacity) {
                std::memcpy(out, notes + desc, note.n_descsz);
                return note.n_descsz;
            }
            offset = next;
        }
    }
    return 0;
}

// An ELF file's first mapping: a path, file offset 0, readable, ELF magic.
bool isModuleStart(const ProcessView& view, const Mapping& m)
{
    if (m.pathLength == 0 || m.path[0] != '/' || m.offset != 0 || !m.readable()) {
        return false;
    }
    char magic[SELFMAG];
    return readProcessMemory(view.request->processId, m.start, magic, SELFMAG) &&
           std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// The end of the image that starts at mapping `first`: the last of the
// following mappings of the same file.
uint64_t moduleEnd(const ProcessView& view, std::size_t first)
{
    const Mapping& m = view.mappings[first];
    uint64_t end = m.end;
    for (std::size_t j = first + 1; j < view.mappingCount; ++j) {
        const Mapping& next = view.mappings[j];
        if (next.inode != m.inode || next.offset == 0 || next.pathLength != m.pathLength ||
            std::memcmp(next.path, m.path, m.pathLength) != 0) {
            break;
        }
        end = next.end;
    }
    return end;
}

bool writeModules(DumpFile& file, const ProcessView& view, Workspace& workspace, Streams& streams)
{
    auto* modules = static_cast<format::Module*>(workspace.allocate(sizeof(format::Module) * (view.mappingCount + 1)));
    if (modules == nullptr) {
        return false;
    }
    uint32_t count = 0;
    for (std::size_t i = 0; i < view.mappingCount; ++i) {
        const Mapping& m = view.mappings[i];
        if (!isModuleStart(view, m)) {
            continue;
        }
        format::Module& module = modules[count++];
        module = format::Module{};
        module.baseOfImage = m.start;
        module.sizeOfImage = static_cast<uint32_t>(moduleEnd(view, i) - m.start);
        module.moduleNameRva = file.appendString(m.path, m.pathLength);
        uint8_t cv[4 + 64];
        const uint32_t signature = format::kCvElfSignature;
        std::memcpy(cv, &signature, 4);
        const std::size_t idLength = readBuildId(view.request->processId, m.start, cv + 4, sizeof cv - 4);
        if (idLength > 0) {
            module.cvRecord = file.append(cv, 4 + idLength);
        }
    }
    streams.add(format::kModuleListStream, file.appendList(modules, count, sizeof(format::Module)));
    return true;
}

// /proc/PID/NAME copied as it is into a stream of `type`.
void writeProcFile(DumpFile& file, const ProcessView& view, Workspace& workspace, const char* name, uint32_t type,
                   Streams& streams)
{
    char path[64];
    FixedText text(path, sizeof path);
    text.append("/proc/").appendDecimal(static_cast<uint64_t>(view.request->processId)).append("/").append(name);
    char* buffer = static_cast<char*>(workspace.allocate(kMaxProcFileBytes));
    if (buffer == nullptr) {
        return;
    }
    const ssize_t length = readWholeFile(path, buffer, kMaxProcFileBytes);
    if (length >= 0) {
        streams.add(type, file.append(buffer, static_cast<std::size_t>(length)));
    }
    workspace.shrinkLast(buffer, 0);
}

}  // namespace

bool writeMinidump(int fd, const DumpRequest& request, const SystemDescription& system, Workspace& workspace)
{
    if (request.threadCount == 0) {
        return false;
    }
    ProcessView view;
    auto* memory = static_cast<format::MemoryDescriptor*>(
        workspace.allocate(sizeof(format::MemoryDescriptor) * (request.threadCount + 1)));
    auto* threads = static_cast<format::Thread*>(workspace.allocate(sizeof(format::Thread) * request.threadCount));
    if (memory == nullptr || threads == nullptr || !readProcessView(request, workspace, view)) {
        return false;
    }

    DumpFile file(fd);
    Streams streams;
    file.reserve(sizeof(format::Header));
    const uint32_t directoryRva = file.reserve(sizeof streams.entries);

    uint32_t memoryCount = 0;
    const format::Location exceptionContext = writeThreads(file, view, memory, &memoryCount, threads, streams);
    writeCodeAroundIp(file, view, memory, &memoryCount);
    streams.add(format::kMemoryListStream, file.appendList(memory, memoryCount, sizeof(format::MemoryDescriptor)));
    writeException(file, request, exceptionContext, streams);
    if (!writeModules(file, view, workspace, streams)) {
        return false;
    }

    format::SystemInfo info = system.info;
    info.csdVersionRva = file.appendString(system.osDescription, std::strlen(system.osDescription));
    streams.add(format::kSystemInfoStream, file.append(&info, sizeof info));

    // Names the thread that crashed or asked. No dump thread is named: readers
    // leave that one out of the listing, and here it is the crashing thread
    // itself (or a helper that is not part of the process).
    const format::DumperInfo dumper{format::kDumperInfoHasRequestingThread, 0,
                                    static_cast<uint32_t>(request.exceptionThreadId)};
    streams.add(format::kDumperInfoStream, file.append(&dumper, sizeof dumper));

    streams.add(format::kLinuxMapsStream, file.append(view.mapsText, view.mapsLength));
    writeProcFile(file, view, workspace, "status", format::kLinuxProcStatusStream, streams);
    writeProcFile(file, view, workspace, "cmdline", format::kLinuxCmdLineStream, streams);
    writeProcFile(file, view, workspace, "auxv", format::kLinuxAuxvStream, streams);

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const format::Header header{
        format::kSignature, format::kVersion, streams.count, directoryRva, 0, static_cast<uint32_t>(now.tv_sec), 0};
    file.put(directoryRva, streams.entries, sizeof(format::DirectoryEntry) * streams.count);
    file.put(0, &header, sizeof header);
    return file.finish();
}

}  // namespace crash::minidump
