#pragma once
// Shared by the crash tests: temporary directories, child processes (the
// crasher program, or a forked copy of the test running library calls), the
// crash marker's fields, and the two dump readers (lldb, and the stack walker
// installed from the npm registry when present).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crash_test {

namespace fs = std::filesystem;

// A fresh directory under /tmp (mode 0755), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct ChildResult {
    pid_t pid = -1;
    bool exited = false;  // else killed by `signal` (or timed out: signal SIGKILL)
    int exitCode = -1;
    int signal = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

struct ChildOptions {
    std::vector<std::string> args;  // args[0] is the program
    std::vector<std::string> env;  // extra NAME=VALUE entries
    fs::path workingDirectory;  // empty: the test's own
    mode_t umask = 022;
    // Run under a tracer from the start (PTRACE_TRACEME): the test forwards
    // every signal, as a debugger that is told to pass them on would.
    bool traced = false;
    std::chrono::seconds timeout{30};
};

// Runs a program to its end; standard output and error are collected.
ChildResult runProgram(const ChildOptions& options);

// Runs `body` in a forked copy of the test process (standard output and
// error collected, `umask` set); its return value is the exit code.
ChildResult runForked(const std::function<int()>& body, mode_t umask = 022);

// The crasher program built next to the tests.
std::string crasherPath();

std::string readFile(const fs::path& path);
std::vector<std::string> splitLines(const std::string& text);
mode_t modeOf(const fs::path& path);
// The regular files named "*.dmp" in `directory`, sorted.
std::vector<fs::path> dumpFiles(const fs::path& directory);

// The marker's lines in order, each split at its first '='.
std::vector<std::pair<std::string, std::string>> markerFields(const fs::path& marker);

// lldb's output for `commands` run on `dump` with `executable`; empty with a
// failure recorded when lldb is missing.
std::string lldbOutput(const fs::path& dump, const std::string& executable, const std::vector<std::string>& commands);

// Count of "thread #N" entries in lldb's "thread list" output.
std::size_t lldbThreadCount(const std::string& output);
// What lldb printed from its "bt" command on: the frames of the selected
// (crashing) thread.
std::string lldbBacktrace(const std::string& output);

// The stack walker's machine-readable output for `dump`, with symbols made
// from the crasher and the libraries it loads; nullopt when the tool is not
// installed (scripts/install-deps puts it in place).
std::optional<std::string> stackwalkOutput(const fs::path& dump);
bool stackwalkAvailable();

}  // namespace crash_test
