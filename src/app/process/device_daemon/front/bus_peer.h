#pragma once
// What the bus tells about a connection: its unique name and the credentials
// of the process behind it. pid and euid are the bus's own (taken from the
// socket); gid and groups are read for that same process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace device_daemon {

struct BusPeer {
    std::string uniqueName;  // ":1.42"
    pid_t pid = 0;
    uid_t uid = 0;  // effective uid
    gid_t gid = 0;  // effective gid
    std::vector<gid_t> groups;  // supplementary groups
};

}  // namespace device_daemon
