#include "platform/code_identity.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace ov::platform {
namespace {

constexpr std::string_view kNoteSection = ".note.orvel.identity";
constexpr std::string_view kNoteOwner{"ORVEL\0", 6};
// Linux marks the link of an unlinked executable so.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Bounds on what a client's files may make us read.
constexpr std::uint64_t kMaxSections = 1u << 16;
constexpr std::uint64_t kMaxSectionNames = 1u << 20;
constexpr std::uint64_t kMaxNoteSection = 1u << 16;
constexpr std::size_t kMaxEnvironment = 16u << 20;
constexpr std::size_t kMaxStatus = 1u << 16;

std::string errorText(int error)
{
    return std::strerror(error);
}

// ---- reading files ------------------------------------------------------

// Reads exactly `size` bytes at `offset`; false (errno set) on error or a
// short file.
bool readExactly(int fd, std::uint64_t offset, void* buffer, std::size_t size)
{
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            errno = EBADMSG;
            return false;
        }
        out += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads the file `name` below the directory `dirFd`, up to `limit` bytes.
// False (errno set) when it cannot be read or is longer than the limit.
bool readSmallFile(int dirFd, const char* name, std::size_t limit, std::string& content)
{
    const UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    content.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (content.size() + static_cast<std::size_t>(got) > limit) {
            errno = EFBIG;
            return false;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> readLinkAt(int dirFd, const char* name)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(dirFd, name, target.data(), target.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// ---- the identity note ----------------------------------------------------

struct NoteRead {
    std::int32_t status = 0;
    std::optional<std::string> identifier;
    std::optional<std::string> team;
};

std::optional<std::string> nonEmpty(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string(text);
}

std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Parses the notes of the identity section: exactly one note of owner
// "ORVEL" and the identity type, its descriptor "identifier\0team\0".
NoteRead parseIdentityNotes(std::string_view notes, std::uint64_t alignment)
{
    NoteRead result;
    bool seen = false;
    std::uint64_t at = 0;
    while (at < notes.size()) {
        Elf64_Nhdr header;  // the same three 32-bit words in both ELF classes
        if (notes.size() - at < sizeof header) {
            return {EBADMSG, {}, {}};
        }
        std::memcpy(&header, notes.data() + at, sizeof header);
        const std::uint64_t nameAt = at + sizeof header;
        const std::uint64_t descAt = nameAt + alignUp(header.n_namesz, alignment);
        const std::uint64_t next = descAt + alignUp(header.n_descsz, alignment);
        if (descAt + header.n_descsz > notes.size()) {
            return {EBADMSG, {}, {}};
        }
        const std::string_view owner = notes.substr(nameAt, header.n_namesz);
        if (owner == kNoteOwner && header.n_type == CodeIdentity::kIdentityNoteType) {
            const std::string_view desc = notes.substr(descAt, header.n_descsz);
            const std::size_t idEnd = desc.find('\0');
            const std::size_t teamEnd = idEnd == desc.npos ? desc.npos : desc.find('\0', idEnd + 1);
            if (seen || idEnd == desc.npos || teamEnd != desc.size() - 1) {
                return {EBADMSG, {}, {}};  // two identities, or not "identifier\0team\0"
            }
            seen = true;
            result.identifier = nonEmpty(desc.substr(0, idEnd));
            result.team = nonEmpty(desc.substr(idEnd + 1, teamEnd - idEnd - 1));
        }
        at = std::min<std::uint64_t>(next, notes.size());
    }
    return result;
}

// Checks that [offset, offset + size) lies inside a file of `fileSize` bytes.
bool insideFile(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize)
{
    return offset <= fileSize && size <= fileSize - offset;
}

// Finds the identity section through the section table and parses it.
template <class Ehdr, class Shdr>
NoteRead readIdentitySection(int fd, std::uint64_t fileSize)
{
    Ehdr header;
    if (!readExactly(fd, 0, &header, sizeof header)) {
        return {errno, {}, {}};
    }
    if (header.e_shoff == 0) {
        return {};  // no section table, so no note
    }
    if (header.e_shentsize != sizeof(Shdr)) {
        return {EBADMSG, {}, {}};
    }
    // With many sections, the count and the names' index live in section 0.
    Shdr first;
    if (!insideFile(header.e_shoff, sizeof first, fileSize) || !readExactly(fd, header.e_shoff, &first, sizeof first)) {
        return {EBADMSG, {}, {}};
    }
    const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    const std::uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    if (count > kMaxSections || namesIndex >= count || !insideFile(header.e_shoff, count * sizeof(Shdr), fileSize)) {
        return {EBADMSG, {}, {}};
    }
    std::vector<Shdr> sections(count);
    if (!readExactly(fd, header.e_shoff, sections.data(), count * sizeof(Shdr))) {
        return {EBADMSG, {}, {}};
    }
    const Shdr& namesSection = sections[namesIndex];
    if (namesSection.sh_size > kMaxSectionNames ||
        !insideFile(namesSection.sh_offset, namesSection.sh_size, fileSize)) {
        return {EBADMSG, {}, {}};
    }
    std::string names(namesSection.sh_size, '\0');
    if (!readExactly(fd, namesSection.sh_offset, names.data(), names.size())) {
        return {EBADMSG, {}, {}};
    }
    for (const Shdr& section : sections) {
        if (section.sh_name >= names.size()) {
            continue;
        }
        const std::string_view name = std::string_view(names).substr(section.sh_name);
        if (name.substr(0, name.find('\0')) != kNoteSection) {
            continue;
        }
        if (section.sh_type != SHT_NOTE || section.sh_size > kMaxNoteSection ||
            !insideFile(section.sh_offset, section.sh_size, fileSize)) {
            return {EBADMSG, {}, {}};
        }
        std::string notes(section.sh_size, '\0');
        if (!readExactly(fd, section.sh_offset, notes.data(), notes.size())) {
            return {EBADMSG, {}, {}};
        }
        return parseIdentityNotes(notes, section.sh_addralign > 4 ? 8 : 4);
    }
    return {};
}

NoteRead readIdentityNote(int fd, std::uint64_t fileSize)
{
    unsigned char ident[EI_NIDENT];
    if (!readExactly(fd, 0, ident, sizeof ident)) {
        return {errno == EBADMSG ? ENOEXEC : errno, {}, {}};
    }
    const unsigned char hostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != hostData || ident[EI_VERSION] != EV_CURRENT) {
        return {ENOEXEC, {}, {}};
    }
    switch (ident[EI_CLASS]) {
    case ELFCLASS64:
        return readIdentitySection<Elf64_Ehdr, Elf64_Shdr>(fd, fileSize);
    case ELFCLASS32:
        return readIdentitySection<Elf32_Ehdr, Elf32_Shdr>(fd, fileSize);
    default:
        return {ENOEXEC, {}, {}};
    }
}

// ---- the executable on disk -----------------------------------------------

bool ownedByRootAlone(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string_view withoutDeletedMark(std::string_view path)
{
    if (path.size() >= kDeletedSuffix.size() && path.substr(path.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
        path.remove_suffix(kDeletedSuffix.size());
    }
    return path;
}

// Whether the image and every directory from "/" down to the path it was
// started from belong to root and are writable by nobody else. The walk opens
// each directory below the previous one without following links, so a
// directory swapped for a link during the walk cannot mislead it.
bool isRootOwnedChain(const struct stat& image, std::string_view path)
{
    if (!S_ISREG(image.st_mode) || !ownedByRootAlone(image) || path.empty() || path.front() != '/') {
        return false;
    }
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0 || !ownedByRootAlone(st)) {
        return false;
    }
    path.remove_prefix(1);
    for (std::size_t slash = path.find('/'); slash != path.npos; slash = path.find('/')) {
        const std::string component(path.substr(0, slash));
        path.remove_prefix(slash + 1);
        if (component.empty()) {
            continue;
        }
        dir.reset(::openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir || ::fstat(dir.get(), &st) != 0 || !ownedByRootAlone(st)) {
            return false;
        }
    }
    return true;
}

struct ValidityCheck {
    std::int32_t status = 0;
    std::string error;
};

// Whether the file at the executable's path is still the image the process
// runs.
ValidityCheck checkImageOnDisk(const struct stat& image, const std::string& link)
{
    struct stat onDisk;
    if (::stat(link.c_str(), &onDisk) == 0 && sameFile(onDisk, image)) {
        return {};
    }
    const std::string path(withoutDeletedMark(link));
    if (::stat(path.c_str(), &onDisk) == 0) {
        if (sameFile(onDisk, image)) {
            return {};
        }
        return {ESTALE, "executable " + path + " was replaced after the process started"};
    }
    const int error = errno;
    if (error == ENOENT && path.size() != link.size()) {
        return {ENOENT, "executable " + path + " was deleted after the process started"};
    }
    return {error, "cannot examine executable " + path + ": " + errorText(error)};
}

// ---- the process ----------------------------------------------------------

// Whether a tracer is attached. A status that cannot be read or understood
// counts as traced.
bool isTraced(int procDir)
{
    std::string status;
    if (!readSmallFile(procDir, "status", kMaxStatus, status)) {
        return true;
    }
    constexpr std::string_view kField = "\nTracerPid:";
    const std::size_t at = status.find(kField);
    if (at == status.npos) {
        return true;
    }
    const std::size_t digits = status.find_first_not_of(" \t", at + kField.size());
    if (digits == status.npos || status[digits] < '0' || status[digits] > '9') {
        return true;
    }
    return !(status[digits] == '0' && (digits + 1 == status.size() || status[digits + 1] == '\n'));
}

// Whether the environment the process started with leaves the loader alone.
// An environment that cannot be read counts as not clean.
bool loaderIsClean(int procDir)
{
    std::string environment;
    if (!readSmallFile(procDir, "environ", kMaxEnvironment, environment)) {
        return false;
    }
    constexpr std::string_view kLoaderVariables[] = {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="};
    std::string_view rest(environment);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        for (const std::string_view variable : kLoaderVariables) {
            if (entry.substr(0, variable.size()) == variable) {
                return false;
            }
        }
        rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    }
    return true;
}

// Reads everything below the process's /proc directory. The caller decides
// afterwards whether the process was alive throughout.
CodeIdentity::ClientCode readProcessCode(int procDir)
{
    CodeIdentity::ClientCode code;
    int error = 0;
    const UniqueFd image(::openat(procDir, "exe", O_RDONLY | O_CLOEXEC));
    struct stat imageStat { };
    if (!image || ::fstat(image.get(), &imageStat) != 0) {
        error = errno;
    }
    const std::optional<std::string> link = readLinkAt(procDir, "exe");
    if (!link && error == 0) {
        error = errno;
    }
    if (error != 0) {
        code.infoStatus = error;
        code.validityStatus = error;
        code.validityError = "cannot open the executable: " + errorText(error);
    } else {
        NoteRead note = readIdentityNote(image.get(), static_cast<std::uint64_t>(imageStat.st_size));
        code.infoStatus = note.status;
        code.identifier = std::move(note.identifier);
        code.team = std::move(note.team);

        // The flag is the running image's; the status is the file on disk
        // now. A package upgrade replaces the file while the old image runs
        // on: valid, with a status that says the disk has moved on.
        if (S_ISREG(imageStat.st_mode)) {
            code.flags |= CodeIdentity::kCsValid;
        }
        ValidityCheck validity = checkImageOnDisk(imageStat, *link);
        code.validityStatus = validity.status;
        code.validityError = std::move(validity.error);
        if (isRootOwnedChain(imageStat, withoutDeletedMark(*link))) {
            code.flags |= CodeIdentity::kCsSigned;
        }
    }
    if (isTraced(procDir)) {
        code.flags |= CodeIdentity::kCsDebugged;
    }
    if (loaderIsClean(procDir)) {
        code.flags |= CodeIdentity::kCsHardened;
    }
    return code;
}

// Whether the process behind `pidfd` has not exited (a pidfd turns readable
// when its process exits, zombies included).
bool isAlive(int pidfd)
{
    struct pollfd watch = {pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

}  // namespace

CodeIdentity::CodeIdentity(std::string daemonTeam) : daemonTeam_(std::move(daemonTeam)) { }

CodeIdentity::~CodeIdentity() = default;

CodeIdentity::ClientCode CodeIdentity::lookUpClient(pid_t pid) const
{
    if (pid <= 0) {
        return {};
    }
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        return {};
    }
    const std::string procPath = "/proc/" + std::to_string(pid);
    const UniqueFd procDir(::open(procPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!procDir) {
        return {};
    }
    ClientCode code = readProcessCode(procDir.get());
    // Alive now means alive since the pidfd was opened: the pid named this
    // process all along, and /proc/PID was its directory.
    if (!isAlive(pidfd.get())) {
        return {};
    }
    code.found = true;
    return code;
}

std::string CodeIdentity::daemonTeam() const
{
    return daemonTeam_;
}

}  // namespace ov::platform
