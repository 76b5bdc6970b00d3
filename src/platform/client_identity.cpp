#include "client_identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace device_helper {

namespace {

// The thread's current file-system ids: setfsuid/setfsgid with an invalid id
// change nothing and return the current value.
uid_t currentFsUid()
{
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

gid_t currentFsGid()
{
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

// The raw system call changes the calling thread only.
int setThreadGroups(const std::vector<gid_t>& groups)
{
    return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()));
}

bool threadGroups(std::vector<gid_t>& out)
{
    const int count = getgroups(0, nullptr);
    if (count < 0) {
        return false;
    }
    out.resize(static_cast<size_t>(count));
    const int got = getgroups(count, out.data());
    if (got < 0) {
        return false;
    }
    out.resize(static_cast<size_t>(got));
    return true;
}

bool sameGroups(std::vector<gid_t> a, std::vector<gid_t> b)
{
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

}  // namespace

ScopedClientRights::ScopedClientRights(const std::optional<ClientIdentity>& client)
{
    if (!client) {
        return;
    }
    changed_ = true;
    savedFsUid_ = currentFsUid();
    savedFsGid_ = currentFsGid();
    if (!threadGroups(savedGroups_)) {
        ok_ = false;
        error_ = errno;
        changed_ = false;
        return;
    }
    // Groups and gid first: once the fs uid is no longer root the thread
    // loses the file-system capabilities, not CAP_SETGID, but keep the order
    // that works in every case.
    if (!sameGroups(savedGroups_, client->groups)) {
        if (setThreadGroups(client->groups) != 0) {
            ok_ = false;
            error_ = errno;
            restore();
            return;
        }
        groupsChanged_ = true;
    }
    setfsgid(client->gid);
    if (currentFsGid() != client->gid) {
        ok_ = false;
        error_ = EPERM;
        restore();
        return;
    }
    setfsuid(client->uid);
    if (currentFsUid() != client->uid) {
        ok_ = false;
        error_ = EPERM;
        restore();
        return;
    }
}

ScopedClientRights::~ScopedClientRights()
{
    restore();
}

void ScopedClientRights::restore()
{
    if (!changed_) {
        return;
    }
    changed_ = false;
    // The uid first: back at root, the thread regains the capabilities it
    // needs for the rest.
    setfsuid(savedFsUid_);
    setfsgid(savedFsGid_);
    if (groupsChanged_) {
        setThreadGroups(savedGroups_);
        groupsChanged_ = false;
    }
}

}  // namespace device_helper
