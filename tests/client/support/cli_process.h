#pragma once
// CliProcess: a client program the client tests run as a user would, with
// its standard output and standard error captured apart, and without the
// camera emulator's preload (an admitted client runs with a clean loader
// environment).
//
// Thread rules: one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace ovtest {

class CliProcess {
public:
    struct Result {
        int status = -1;  // exit status; 128 + N when killed by signal N
        std::string out;
        std::string err;
    };

    // Starts argv[0] with the test's environment minus the emulator's
    // variables. Throws std::runtime_error when it cannot.
    explicit CliProcess(const std::vector<std::string>& argv);
    // Kills (SIGKILL) and reaps a program still running.
    ~CliProcess();

    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber);
    // Reads both streams until the program ends (killed with SIGKILL when
    // `timeout` passes first) and reaps it. The output includes what
    // waitForLine read.
    Result finish(std::chrono::milliseconds timeout);
    // Reads standard output until a whole line for which `matches` is true
    // has come (that line), or until the program closes its output or
    // `timeout` passes (nothing). For waiting on what the program says
    // rather than for a time that assumes its speed.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                           std::chrono::milliseconds timeout);

    // Runs argv to its end.
    static Result run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    ov::platform::UniqueFd out_;
    ov::platform::UniqueFd err_;
    std::string outSoFar_;  // read by waitForLine
    std::size_t outScanned_ = 0;  // lines before this offset were offered to a matcher
};

}  // namespace ovtest
