/*
 * Starts a program with fork and exec and talks to it over pipes. Output passes through buffered_,
 * which keeps whatever was read beyond the line just returned, so readLine(),
 * readLineStartingWith() and finish() share one stream and lose nothing between them. pid_ is
 * positive while there is a child to signal or reap, and finish() sets it back to -1.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ovtest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& unset,
                           const std::vector<std::string>& set, bool input)
{
    if (argv.empty()) {
        throw std::runtime_error("ChildProcess: empty argv");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    out_.reset(fds[0]);
    // Local on purpose: the parent's copy closes when the constructor returns. If it stayed open,
    // reading would never see the end of output after the child ends.
    ov::platform::UniqueFd writeEnd(fds[1]);
    ov::platform::UniqueFd inputEnd;
    // Without `input` the child keeps the test's own standard input.
    if (input) {
        // A program that has ended must fail the write, not kill the test.
        ::signal(SIGPIPE, SIG_IGN);
        int inputFds[2];
        if (::pipe2(inputFds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        inputEnd.reset(inputFds[0]);
        in_.reset(inputFds[1]);
    }

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // An entry "LANG=C" is compared by its name "LANG", so `unset` holds bare names while
        // `set` holds whole assignments.
        const std::string name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const std::string& u : unset) {
            dropped = dropped || u == name;
        }
        // A variable in `set` replaces the inherited one: getenv() would find
        // whichever comes first.
        for (const std::string& s : set) {
            dropped = dropped || s.substr(0, s.find('=')) == name;
        }
        if (!dropped) {
            environment.push_back(text);
        }
    }
    // Added after the filtering, so a name given in both `unset` and `set` ends up set.
    environment.insert(environment.end(), set.begin(), set.end());
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // These pointers refer to the strings inside `environment` and `argv`, so neither vector may
    // change from here until exec.
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    // dup2 clears close-on-exec on the copy, so the program gets its standard streams while the
    // pipe's original descriptors close at exec. If exec fails, the child ends with status 127,
    // which finish() reports; _exit keeps it from running the test's own exit handlers.
    if (pid_ == 0) {
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        if (inputEnd) {
            ::dup2(inputEnd.get(), STDIN_FILENO);
        }
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    // The test for a positive pid matters, since kill() with -1 would signal every process it may
    // reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is served before the clock is looked at. With "a\nb" buffered, "a" is
        // returned even with a zero timeout and "b" waits for its newline; if the output ends
        // first, "b" is left for finish().
        const std::size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{out_.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::readLineStartingWith(const std::string& prefix,
                                                              std::chrono::milliseconds timeout)
{
    // One deadline covers all the lines together. Skipped lines are dropped and do not appear in
    // finish() either.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::optional<std::string> line = readLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line || line->rfind(prefix, 0) == 0) {
            return line;
        }
    }
}

void ChildProcess::writeLine(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t written = 0;
    // A pipe may take only part of the text, so the rest is written in further rounds.
    while (written < text.size()) {
        const ssize_t n = ::write(in_.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("writing to the child failed");
        }
        written += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ChildProcess::ask(const std::string& line, std::chrono::milliseconds timeout)
{
    writeLine(line);
    return readLine(timeout);
}

void ChildProcess::signal(int signalNumber)
{
    if (pid_ > 0) {
        ::kill(pid_, signalNumber);
    }
}

std::pair<int, std::string> ChildProcess::finish()
{
    std::string output = std::move(buffered_);
    buffered_.clear();
    char chunk[4096];
    // Reads to the end of output before waiting, because a child blocked on a full pipe would
    // never exit. The input pipe stays open, so a program that reads until its input ends needs
    // closeInput() first.
    for (ssize_t n; (n = ::read(out_.get(), chunk, sizeof chunk)) > 0;) {
        output.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Exit status 3 gives 3, and death by SIGTERM (15) gives 143.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, output};
}

std::vector<std::string> ChildProcess::asAccount(uid_t uid, gid_t gid, std::vector<std::string> argv,
                                                 const std::string& groups)
{
    // setpriv replaces itself with the program, so pid() and signal() address the program and not
    // a wrapper.
    std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid)};
    wrapped.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace ovtest
