#pragma once

// The identity of the client process on whose behalf the daemon, running as
// root, creates files and shared objects, and a guard that lends this
// identity's file-system rights to the calling thread only.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace device_helper {

struct ClientIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// While it lives, the calling thread creates and opens files with the
// client's rights: its file-system uid and gid and its supplementary groups
// (so permission checks are the client's, and new files belong to it). Other
// threads of the process keep the daemon's rights. Only the per-thread system
// calls are used (setfsuid, setfsgid and the raw setgroups system call): the C
// library's setgroups/setresuid wrappers change every thread of the process.
//
// The daemon's own rights come back on destruction, also when taking the
// client's rights failed half-way. With no client (std::nullopt) nothing
// changes and the daemon's own rights apply.
class ScopedClientRights {
public:
    explicit ScopedClientRights(const std::optional<ClientIdentity>& client);
    ~ScopedClientRights();
    ScopedClientRights(const ScopedClientRights&) = delete;
    ScopedClientRights& operator=(const ScopedClientRights&) = delete;

    // False when the client's rights could not be taken: the caller must then
    // not touch the file system on the client's behalf.
    bool active() const { return ok_; }
    // errno of the failed step when active() is false.
    int error() const { return error_; }

private:
    void restore();

    bool changed_ = false;
    bool groupsChanged_ = false;
    bool ok_ = true;
    int error_ = 0;
    uid_t savedFsUid_ = 0;
    gid_t savedFsGid_ = 0;
    std::vector<gid_t> savedGroups_;
};

}  // namespace device_helper
