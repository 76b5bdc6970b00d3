#pragma once
// The credentials of the process behind a bus connection. The bus itself
// vouches for the pid and the effective uid (it took them from the socket when
// the client connected); the effective gid and the supplementary groups are
// read from /proc for that same process.

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace device_daemon {

struct ProcessGroups {
    gid_t gid = 0;  // effective gid
    std::vector<gid_t> groups;  // supplementary groups
};

// Reads the effective gid and supplementary groups of `pid` from
// /proc/PID/status. `pidfd` (borrowed) names the process the bus vouched for;
// checked after the read, it proves the text came from that living process
// and not from a successor that reused the pid. std::nullopt when the process
// is gone or the text cannot be read or parsed; `error` (when given) then
// holds the errno of the failure, ESRCH for a process that has gone, EBADMSG
// for a text that does not parse. Blocking file I/O: not on the loop thread.
// Any thread.
std::optional<ProcessGroups> readProcessGroups(pid_t pid, int pidfd, int* error = nullptr);
// The same with a pidfd of its own, opened before the read.
std::optional<ProcessGroups> readProcessGroups(pid_t pid);

// Whether `error` (an errno value) is a shortage of the daemon's own (no
// descriptor, no memory) rather than a fact about the process: the same
// question may get another answer a moment later. Any thread.
bool isPassingFailure(int error);

// Parses the "Gid:" and "Groups:" lines of a /proc/PID/status text.
// std::nullopt when the Gid line is missing or malformed. Any thread.
std::optional<ProcessGroups> parseProcessGroups(std::string_view statusText);

}  // namespace device_daemon
