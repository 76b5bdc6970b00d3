#pragma once
// The subcommands of orvel-devicectl. Each takes its own words (after the
// subcommand's name) and returns the exit status; failures are thrown
// (orvel::DeviceHelperError, UsageError, std::runtime_error) and reported by
// main.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace devicectl {

struct Context {
    bool json = false;  // --json: one JSON document on standard output
    // Set by SIGINT/SIGTERM: long-running subcommands end early, in order.
    const std::atomic<bool>* interrupted = nullptr;
};

struct Subcommand {
    const char* name;
    const char* summary;  // one line, for the overview
    const char* help;  // the man-style page of --help
    int (*run)(const Context&, const std::vector<std::string>& words);
};

const std::vector<Subcommand>& subcommands();

// Prints the help page of subcommand `name`; 0, or 2 for no such subcommand.
int printHelp(const char* name);

// When a time limit of `seconds` (0: none) ends.
std::chrono::steady_clock::time_point deadlineFor(double seconds);

}  // namespace devicectl
