#pragma once
// ChildProcess: a program the bus tests start (a client, a monitor, the test
// daemon), with its standard output on a pipe the test reads line by line.
// Standard error stays the test's. The program is killed (SIGKILL) and reaped
// when the object goes, unless finish() has reaped it.
//
// Thread rules: one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace ovtest {

class ChildProcess {
public:
    // Starts argv[0] (searched in PATH) with the test's environment, minus the
    // variables named in `unset`, plus `set` ("NAME=value", replacing an
    // inherited variable of that name); with `input`, its
    // standard input is a pipe the test writes (writeLine). Throws
    // std::runtime_error when it cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {},
                          const std::vector<std::string>& set = {}, bool input = false);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of output, without its newline; nothing when the program
    // ends or `timeout` passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // The next line that starts with `prefix`, skipping others.
    std::optional<std::string> readLineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout);

    // Writes `line` and a newline to the program's standard input.
    void writeLine(const std::string& line);
    // Writes `line`, then returns the next line of output (nothing on timeout).
    std::optional<std::string> ask(const std::string& line, std::chrono::milliseconds timeout);
    // Ends the program's standard input.
    void closeInput() { in_.reset(); }

    void signal(int signalNumber);
    // Waits for the program to end: its exit status (128 + N when killed by
    // signal N) and the output not read yet.
    std::pair<int, std::string> finish();

    // argv run as another account: setpriv with the uid and gid and no
    // supplementary groups (or the groups given).
    static std::vector<std::string> asAccount(uid_t uid, gid_t gid, std::vector<std::string> argv,
                                              const std::string& groups = {});

private:
    pid_t pid_ = -1;
    ov::platform::UniqueFd out_;  // read end of the output pipe
    ov::platform::UniqueFd in_;  // write end of the input pipe, with `input`
    std::string buffered_;
};

}  // namespace ovtest
