#pragma once
// CodeIdentity: what the daemon's client admission knows about a connecting
// process's code, read from Linux facts.
//
// - identifier and team: from the ELF note that the build of a client
//   application embeds in its executable (section ".note.orvel.identity",
//   owner "ORVEL", type kIdentityNoteType, descriptor "identifier\0team\0";
//   see cmake/OrvelClientIdentity.cmake). Read from the image the process
//   runs, not from whatever its path names now.
// - kCsSigned: the executable and every directory above it belong to root and
//   are writable by nobody else, so nobody but root can have put the code
//   there or swapped it since.
// - kCsValid: the image the process runs could be opened through
//   /proc/PID/exe and is a regular file. Whether the file at its path is
//   still that image is the validity status (below), read from the disk now:
//   the two differ for a client whose executable was upgraded (replaced) or
//   deleted while it runs.
// - kCsDebugged: a tracer is attached (TracerPid in /proc/PID/status is not 0).
// - kCsHardened: the loader was not told to load foreign code: the process's
//   environment has none of LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH.
// The bit values are those the admission tests, whichever system it runs on.
//
// Everything about a process is read through a pidfd opened first, and the
// answer counts only if that process is still alive once all has been read:
// the /proc files read in between were then its own, never those of a later
// process that got the same pid.
//
// Thread rules: lookUpClient() and daemonTeam() may be called from any thread
// at the same time; the object holds no mutable state. Subclasses (tests of
// the admission) must keep it that way.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ov::platform {

class CodeIdentity {
public:
    static constexpr std::uint32_t kCsValid = 0x00000001;
    static constexpr std::uint32_t kCsHardened = 0x00010000;
    static constexpr std::uint32_t kCsDebugged = 0x10000000;
    static constexpr std::uint32_t kCsSigned = 0x20000000;

    // Note type of the identity note under the owner name "ORVEL".
    static constexpr std::uint32_t kIdentityNoteType = 1;

    struct ClientCode {
        // False when no live process has this pid (never existed, exited,
        // or exited while being read). Every other field is then default.
        bool found = false;
        // 0 when the file at the executable's path is the image the process
        // runs. Otherwise an errno value: ENOENT when the executable was
        // deleted after start, ESTALE when another file has taken its path, or
        // the error that kept the check from being made; validityError then
        // says which, in words. Independent of kCsValid (the image itself).
        std::int32_t validityStatus = 0;
        std::string validityError;
        // 0 when the executable's identity note was read, or when it has none.
        // Otherwise an errno value: the error reading the image (EACCES,
        // ENOENT, ...), ENOEXEC when it is not an ELF file of this machine's
        // kind, EBADMSG when its section table or identity note is malformed.
        std::int32_t infoStatus = 0;
        // From the identity note; none without a note (or with an empty field).
        std::optional<std::string> identifier;
        std::optional<std::string> team;
        // kCs* bits.
        std::uint32_t flags = 0;
    };

    // `daemonTeam` is the team the daemon was built for; empty in a
    // development build. The daemon passes the build's ORVEL_TEAM_ID (the
    // compile definition OV_DAEMON_TEAM_ID of the ov_daemon_team target).
    explicit CodeIdentity(std::string daemonTeam);
    virtual ~CodeIdentity();

    CodeIdentity(const CodeIdentity&) = delete;
    CodeIdentity& operator=(const CodeIdentity&) = delete;

    // The code of the process `pid`. Never throws for anything the process
    // does; std::bad_alloc aside. Any thread.
    virtual ClientCode lookUpClient(pid_t pid) const;

    // The daemon's own team; empty in a development build. Any thread.
    virtual std::string daemonTeam() const;

private:
    const std::string daemonTeam_;
};

}  // namespace ov::platform
