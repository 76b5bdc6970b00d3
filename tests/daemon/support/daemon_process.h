#pragma once
// DaemonProcess: the daemon's executable run as a child process with
// --log-dir, as the service manager would run it: standard input from
// /dev/null, standard output and error into a file, no core files, the test's environment (the emulator's preload
// and DBUS_SYSTEM_BUS_ADDRESS included) with the changes a test asks for.
// Optionally it runs under a tracer from its first instruction, the way a
// debugger starts a program: the tracer passes every signal on.
//
// A thread of the object starts the process and waits for it (a tracer must
// be the thread that started its tracee), so the exit status can be awaited
// with a timeout. The process is killed (SIGKILL) and reaped when the object
// goes, unless it has ended.
//
// Thread rules: one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace daemon_test {

namespace fs = std::filesystem;

class DaemonProcess {
public:
    struct Options {
        std::vector<std::string> unset;  // environment variables removed
        std::vector<std::string> set;  // "NAME=value" added or replaced
        bool traced = false;  // under a tracer (PTRACE_TRACEME) from the start
        mode_t umask = 022;
        // Where the process's standard output and error point before it
        // redirects them itself (appended to); empty: the test's own.
        fs::path console;
    };

    // Starts `executable --log-dir logDir`. Throws std::runtime_error when
    // the process cannot be started.
    DaemonProcess(const std::string& executable, const fs::path& logDir, const Options& options);
    ~DaemonProcess();

    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    const fs::path& logDir() const { return logDir_; }

    // The log files' contents now.
    std::string mainLog() const;
    std::string stdoutLog() const;
    std::string stderrLog() const;

    // Waits until the main log holds `text`; false on timeout.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
    // Waits until the standard output log holds `text`; false on timeout.
    bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

    // Traced processes only: stops the main thread (the daemon's loop
    // thread) alone, at its next return from the kernel, and holds it there
    // while the other threads run on, until releaseMainThread(). The tracer
    // takes a signal sent for the purpose (SIGURG) and lets it go
    // unhandled. False when the thread has not stopped within `timeout`.
    bool holdMainThread(std::chrono::milliseconds timeout);
    void releaseMainThread();

    void signal(int signalNumber) const;
    // Sends `signalNumber` to thread `tid` of the process only.
    void signalThread(pid_t tid, int signalNumber) const;
    // The ids of the process's threads, the main thread first.
    std::vector<pid_t> threads() const;

    // Waits for the process to end: its exit status, 128 + N when killed by
    // signal N; nothing when `timeout` passes first.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();

private:
    void run(std::vector<std::string> argv, std::vector<std::string> environment, Options options);

    fs::path logDir_;
    pid_t pid_ = -1;
    std::thread waiter_;
    std::mutex mutex_;  // guards started_, startError_, status_, holdWanted_, held_
    std::condition_variable changed_;
    bool holdWanted_ = false;
    bool held_ = false;
    bool started_ = false;
    std::string startError_;
    std::optional<int> status_;
};

// The contents of `path`, empty when it cannot be read.
std::string readText(const fs::path& path);
// `path`'s permission bits, or -1 when it does not exist.
int modeOf(const fs::path& path);
// The lines of `text`, without their newlines.
std::vector<std::string> linesOf(const std::string& text);
// The message of a log line: what follows the logger's "[time] [level]
// [thread] " or the front's "time com.orvel.device-helper[pid:tid] " (its
// lines go to syslog and the standard error log only), or the whole line.
std::string messageOf(const std::string& line);
// The thread that logged the first line of the logger's whose message begins
// with `text`.
std::optional<pid_t> threadOf(const std::string& log, const std::string& text);

}  // namespace daemon_test
