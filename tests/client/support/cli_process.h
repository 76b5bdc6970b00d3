#pragma once
// CliProcess: a client program the client tests run as a user would, with
// its standard output and standard error captured apart, and without the
// camera emulator's preload (an admitted client runs with a clean loader
// environment).
//
// Thread rules: one thread at a time.

#include <sys/types.h>

#include <chrono>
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
    // `timeout` passes first) and reaps it.
    Result finish(std::chrono::milliseconds timeout);

    // Runs argv to its end.
    static Result run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    ov::platform::UniqueFd out_;
    ov::platform::UniqueFd err_;
};

}  // namespace ovtest
