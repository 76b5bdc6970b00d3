#pragma once
// Why the daemon refused this program, said in terms of its executable, and
// what to do about it.
//
// The daemon answers every call of a refused connection with one of four
// fixed reason texts, naming the test that failed; the text of a failed
// check of the executable carries the flags the daemon read (valid, on disk
// where only root may write, traced, loader left alone). Those texts are
// the daemon's own and are not shown to the user. What the program can see
// of itself (ProcessFacts) then names the cause precisely: which directory
// others may write, which loader variable is set, which process traces it,
// what its identity note says.
//
// Thread rules: none; inspectThisProcess() reads only files of /proc/self
// and the executable's directories.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel {

// What a process can learn of itself that the daemon's admission looks at.
struct ProcessFacts {
    // The executable the process runs, from /proc/self/exe; empty when
    // unknown.
    std::string executable;

    // The first place, from "/" down to the executable itself, that does not
    // belong to root alone (owned by root, writable by neither group nor
    // others). None when the whole chain is root's.
    struct Place {
        std::string path;
        bool isExecutable = false;
        uid_t owner = 0;
        mode_t mode = 0;  // permission bits, sticky bit included
    };
    std::optional<Place> notRootsAlone;

    // LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH, those set in the environment
    // the process started with (as /proc shows it); false environmentRead
    // when that could not be read.
    std::vector<std::string> loaderVariables;
    bool environmentRead = true;

    // The process tracing this one (TracerPid); 0 when none.
    pid_t tracerPid = 0;

    // The executable's identity note: its identifier and team (none when
    // absent or empty), or the errno of the failure to read it.
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    int noteError = 0;
};

// Looks at this process: never throws for what it finds, only
// std::bad_alloc.
ProcessFacts inspectThisProcess();

// The message of a refusal with the daemon's reason `reason`: "the daemon
// refused this program: " followed by each cause found, with what to do
// about it. A reason the library does not know is shown as it came.
std::string explainRefusal(const std::string& reason, const ProcessFacts& facts);

}  // namespace orvel
