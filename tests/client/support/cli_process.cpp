/*
 * Runs one child program behind two pipes and collects its output and exit status. The constructor
 * forks and executes it; waitForLine may then read standard output into outSoFar_ until an awaited
 * line comes; finish takes over that text, drains both pipes to their end and reaps the child.
 * pid_ is positive only while there is a child to reap, so signal and the destructor do nothing
 * after finish.
 */
#include "cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ovtest {
namespace {

bool dropped(const std::string& entry)
{
    // Each name carries its '=', so the prefix test drops LD_PRELOAD=x.so but would keep a
    // variable called LD_PRELOAD_X.
    for (const char* name : {"LD_PRELOAD=", "UMOCKDEV_DIR=", "ORVEL_VCAM_SOCKET="}) {
        if (entry.rfind(name, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& argv)
{
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    out_.reset(out[0]);
    err_.reset(err[0]);
    // Held in locals so that the parent gives up the write ends with the constructor: read reports
    // the end of a stream only once no process holds its write end.
    ov::platform::UniqueFd outWrite(out[1]), errWrite(err[1]);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!dropped(*entry)) {
            environment.emplace_back(*entry);
        }
    }
    // Built before the fork, because a child forked from a process with threads may call only
    // async-signal-safe functions until it executes. The pointers borrow from argv and
    // environment, which outlive the execve.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    // dup2 leaves descriptors 1 and 2 without close-on-exec, while the pipe descriptors themselves
    // vanish at the exec. execve does no PATH search, so argv[0] must be a path. If it fails,
    // _exit gives 127 without flushing the stdio buffers copied from the test.
    if (pid_ == 0) {
        ::dup2(outWrite.get(), STDOUT_FILENO);
        ::dup2(errWrite.get(), STDERR_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

CliProcess::~CliProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void CliProcess::signal(int signalNumber)
{
    if (pid_ > 0) {
        ::kill(pid_, signalNumber);
    }
}

std::optional<std::string> CliProcess::waitForLine(const std::function<bool(const std::string&)>& matches,
                                                   std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines already read are offered before the clock is checked. For "a\nready\n" end is 1
        // and outScanned_ becomes 2, then end is 7 and outScanned_ becomes 8. A tail without a
        // newline waits for more output.
        for (std::size_t end; (end = outSoFar_.find('\n', outScanned_)) != std::string::npos;) {
            const std::string line = outSoFar_.substr(outScanned_, end - outScanned_);
            outScanned_ = end + 1;
            if (matches(line)) {
                return line;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!out_ || left.count() <= 0) {
            return std::nullopt;
        }
        pollfd fd{out_.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t got = ::read(out_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                out_.reset();
            } else {
                outSoFar_.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
}

CliProcess::Result CliProcess::finish(std::chrono::milliseconds timeout)
{
    Result result;
    result.out = std::move(outSoFar_);
    outSoFar_.clear();
    outScanned_ = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    while (out_ || err_) {
        pollfd fds[2];
        int n = 0;
        if (out_) {
            fds[n++] = {out_.get(), POLLIN, 0};
        }
        if (err_) {
            fds[n++] = {err_.get(), POLLIN, 0};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(pid_, SIGKILL);
            killed = true;
        }
        // After the kill the time left is zero or negative, and poll takes a negative timeout as
        // no limit; one second is used instead while the remaining output drains.
        if (::poll(fds, static_cast<nfds_t>(n), killed ? 1000 : static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            // Once standard output is closed, standard error moves to fds[0], so the descriptor
            // and not the slot tells the stream.
            const bool isOut = out_ && fds[i].fd == out_.get();
            if (got <= 0) {
                (isOut ? out_ : err_).reset();
            } else {
                (isOut ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Exit status 3 gives 3; death by SIGKILL (9), as after a timeout, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

CliProcess::Result CliProcess::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    CliProcess process(argv);
    return process.finish(timeout);
}

}  // namespace ovtest
