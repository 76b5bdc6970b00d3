/*
 * Gives the tests forked children, account changes and a look at named shared memory and
 * semaphores. The runner creates three memory files before it forks, so parent and child share
 * them: the child's output, errors and report go in, and the parent reads them back once the child
 * has ended. The other helpers ask the system directly, by path, through a semaphore handle of
 * their own or through the thread's usage counters.
 */
#include "binder_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace ov::binder::test {
namespace {

// The descriptor's offset is shared with the child and stands where its writes ended, so pread
// with an offset of its own is what starts the reading at byte 0.
std::string readWhole(int fd) {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

void writeWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string uniqueName(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    return "ovbt_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

ChildOutcome runInChild(const std::function<int(std::string& report)>& body, unsigned limitSeconds) {
    const int outFd = ::memfd_create("child-stdout", MFD_CLOEXEC);
    const int errFd = ::memfd_create("child-stderr", MFD_CLOEXEC);
    const int reportFd = ::memfd_create("child-report", MFD_CLOEXEC);
    if (outFd < 0 || errFd < 0 || reportFd < 0) {
        throw std::runtime_error("memfd_create failed");
    }
    // Nothing buffered in this process may reach the child's captures.
    std::fflush(stdout);
    std::fflush(stderr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::alarm(limitSeconds);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        std::string report;
        int code = 0;
        try {
            code = body(report);
        } catch (const std::exception& e) {
            report += "exception: ";
            report += e.what();
            code = 99;
        }
        writeWhole(reportFd, report);
        ::_exit(code);
    }

    int status = 0;
    // Tries again when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ChildOutcome outcome;
    outcome.exited = WIFEXITED(status);
    outcome.exitCode = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.out = readWhole(outFd);
    outcome.err = readWhole(errFd);
    outcome.report = readWhole(reportFd);
    ::close(outFd);
    ::close(errFd);
    ::close(reportFd);
    return outcome;
}

bool becomeUser(uid_t uid, gid_t gid) {
    // Groups and gid go first: once setuid has left root, the process may no longer change them.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

std::string shmPath(const std::string& name) { return "/dev/shm/" + name; }
std::string semPath(const std::string& name) { return "/dev/shm/sem." + name; }

bool pathExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

int semaphoreValue(const std::string& name) {
    // Without O_CREAT a missing semaphore is an error, reported as -1, instead of being created by
    // the look at it.
    sem_t* sem = ::sem_open(("/" + name).c_str(), 0);
    if (sem == SEM_FAILED) {
        return -1;
    }
    int value = -1;
    ::sem_getvalue(sem, &value);
    ::sem_close(sem);
    return value;
}

long voluntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

}  // namespace ov::binder::test
