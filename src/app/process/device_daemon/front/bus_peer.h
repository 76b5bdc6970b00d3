#pragma once
// What the bus tells about a connection: its unique name and the credentials
// of the process behind it. pid and euid are the bus's own (taken from the
// socket); gid and groups are read for that same process.

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <vector>

namespace device_daemon {

struct BusPeer {
    std::string uniqueName;  // ":1.42"
    pid_t pid = 0;
    uid_t uid = 0;  // effective uid
    gid_t gid = 0;  // effective gid
    std::vector<gid_t> groups;  // supplementary groups
    // A pidfd of that process (the bus's own when it offers one), borrowed
    // for the admission; -1 when none. While it shows the process alive, the
    // pid is still that process's, so whatever was read through the pid
    // before that check was read from it.
    int pidfd = -1;
};

// Whether the process behind `pidfd` has exited (a pidfd becomes readable
// then). Any thread.
inline bool processHasExited(int pidfd)
{
    pollfd fd{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&fd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc != 0;
}

}  // namespace device_daemon
