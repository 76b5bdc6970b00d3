#pragma once
// Helpers of the ov::binder tests: unique names, forked children with their
// standard output and error captured, dropping to another account.

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace ov::binder::test {

// A name no other test process uses: tag, pid and a per-process counter.
std::string uniqueName(const std::string& tag);

struct ChildOutcome {
    bool exited = false;  // false: killed by a signal (e.g. the alarm of a hung child)
    int exitCode = -1;
    int signal = 0;
    std::string report;  // what the child's body put into its report
    std::string out;     // the child's standard output
    std::string err;     // the child's standard error
};

// Runs `body` in a forked child whose fd 1 and 2 go to captured files; the
// child ends with the body's result through _exit, so only what was flushed
// reaches the captures. An exception in the body becomes exit code 99 and
// "exception: <what>" in the report. A child still running after
// `limitSeconds` is killed by its alarm.
ChildOutcome runInChild(const std::function<int(std::string& report)>& body, unsigned limitSeconds = 30);

// In a child: leave root for uid/gid with no supplementary groups.
bool becomeUser(uid_t uid, gid_t gid);

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemonUser = 1;  // another unprivileged account

// Path of a named object in the shared-memory file system.
std::string shmPath(const std::string& name);
std::string semPath(const std::string& name);
bool pathExists(const std::string& path);

// Current count of a named semaphore, read through a handle of its own.
int semaphoreValue(const std::string& name);

// Voluntary context switches of the calling thread so far (each sleep or
// blocking wait adds at least one).
long voluntarySwitches();

}  // namespace ov::binder::test
