/*
 * Runs the daemon as a child process of one waiter thread, which forks it, reaps it and, when
 * asked, acts as its tracer. The other methods run on the test's thread and reach the waiter only
 * through fields guarded by mutex_, with changed_ announcing each change: the fork's outcome, a
 * hold asked for, taken or released, and the final status. The free functions below read the log
 * files afresh on every call and split their lines, so tests can poll a log while the daemon still
 * writes it.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace daemon_test {

namespace {

// The signal the tracer takes to hold the main thread: ignored by the daemon,
// so a stray one would do nothing.
constexpr int kHoldSignal = SIGURG;

// An entry without '=' is returned whole, so a bare name compares equal to "NAME=value" of the
// same name.
std::string nameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// The file is read before the deadline is checked, so even a zero timeout gets one look. A file
// not created yet reads as empty and is simply tried again.
bool waitForText(const fs::path& path, const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (readText(path).find(text) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Returns once the fork is done, not once the daemon serves or even has executed; a failed exec
// shows up later as exit status 127. Only a failed fork throws.
DaemonProcess::DaemonProcess(const std::string& executable, const fs::path& logDir, const Options& options)
    : logDir_(logDir)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = nameOf(text);
        const auto named = [&](const std::string& other) { return nameOf(other) == name; };
        // Inherited entries that are to be replaced are dropped too, so a name in options.set does
        // not end up in the block twice with the old value first.
        if (std::none_of(options.unset.begin(), options.unset.end(), named) &&
            std::none_of(options.set.begin(), options.set.end(), named)) {
            environment.push_back(text);
        }
    }
    environment.insert(environment.end(), options.set.begin(), options.set.end());

    // The fork happens on the waiter thread because ptrace ties a tracee to the thread that traces
    // it: the one that forks must also wait and continue.
    waiter_ = std::thread(&DaemonProcess::run, this, std::vector<std::string>{executable, "--log-dir", logDir.string()},
                          std::move(environment), options);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
    if (!startError_.empty()) {
        lock.unlock();
        // The destructor does not run when the constructor throws, and destroying a thread that is
        // still joinable would terminate the test program.
        waiter_.join();
        throw std::runtime_error(startError_);
    }
}

DaemonProcess::~DaemonProcess()
{
    releaseMainThread();  // a tracer holding the main thread would never reap
    if (running()) {
        ::kill(pid_, SIGKILL);
    }
    // Ends because the kill, or an earlier exit, takes run() out of its wait loop.
    waiter_.join();
}

void DaemonProcess::run(std::vector<std::string> argv, std::vector<std::string> environment, Options options)
{
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    // The pointers lead into the strings of argv and environment, which must stay unchanged until
    // the exec.
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const rlimit noCore{0, 0};
    const bool traced = options.traced;
    const std::string console = options.console.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Each preparation step that fails has its own exit status (120 to 122), which waitExit()
        // then reports like any other.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0) {
            ::_exit(120);
        }
        if (!console.empty()) {
            const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) {
                ::_exit(121);
            }
        }
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::umask(options.umask);
        // Makes the forking thread the tracer of this thread alone; threads the daemon starts
        // later are not traced. The exec then stops with SIGTRAP until the loop below continues
        // it.
        if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(122);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
        if (pid < 0) {
            startError_ = std::string("fork: ") + std::strerror(errno);
        }
        pid_ = pid;
    }
    changed_.notify_all();
    if (pid < 0) {
        return;
    }

    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, __WALL);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            status = W_EXITCODE(126, 0);  // cannot happen for our own child
            break;
        }
        // Without WUNTRACED, waitpid reports stops of a traced child only, so an untraced daemon
        // never gets here.
        if (WIFSTOPPED(status)) {
            // A tracer that passes every signal on; the trap after exec is its own.
            const int stopSignal = WSTOPSIG(status);
            if (stopSignal == kHoldSignal) {
                std::unique_lock<std::mutex> lock(mutex_);
                // If the hold was withdrawn before the signal arrived, the signal is passed on
                // like the others.
                if (holdWanted_) {
                    held_ = true;
                    changed_.notify_all();
                    // The daemon's main thread stays stopped for as long as this waits, while its
                    // other threads run on. It is then continued without the signal.
                    changed_.wait(lock, [this] { return !holdWanted_; });
                    held_ = false;
                    lock.unlock();
                    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
                    continue;
                }
            }
            ::ptrace(PTRACE_CONT, pid, nullptr,
                     reinterpret_cast<void*>(static_cast<long>(stopSignal == SIGTRAP ? 0 : stopSignal)));
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    changed_.notify_all();
}

std::string DaemonProcess::mainLog() const
{
    return readText(logDir_ / "device_helper.log");
}

std::string DaemonProcess::stdoutLog() const
{
    return readText(logDir_ / "device_helper_stdout.log");
}

std::string DaemonProcess::stderrLog() const
{
    return readText(logDir_ / "device_helper_stderr.log");
}

bool DaemonProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitForText(logDir_ / "device_helper.log", text, timeout);
}

bool DaemonProcess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitForText(logDir_ / "device_helper_stdout.log", text, timeout);
}

// Needs a daemon started with options.traced. False means that the main thread did not stop in
// time or the daemon has ended; the request stands until releaseMainThread().
bool DaemonProcess::holdMainThread(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Set before the signal is sent, so the tracer finds the request when it sees the stop.
    holdWanted_ = true;
    ::syscall(SYS_tgkill, pid_, pid_, kHoldSignal);
    return changed_.wait_for(lock, timeout, [this] { return held_ || status_.has_value(); }) && held_;
}

void DaemonProcess::releaseMainThread()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdWanted_ = false;
    }
    changed_.notify_all();
}

void DaemonProcess::signal(int signalNumber) const
{
    ::kill(pid_, signalNumber);
}

void DaemonProcess::signalThread(pid_t tid, int signalNumber) const
{
    ::syscall(SYS_tgkill, pid_, tid, signalNumber);
}

// The main thread comes first, the others by ascending id: with pid 100, the tasks 103, 100, 101
// give 100, 101, 103. The list is empty if the task directory cannot be opened.
std::vector<pid_t> DaemonProcess::threads() const
{
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "task", ec)) {
        tids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    std::sort(tids.begin(), tids.end(), [this](pid_t a, pid_t b) { return a == pid_ || (b != pid_ && a < b); });
    return tids;
}

// Empty on a timeout. The status is kept, so later calls return it again at once.
std::optional<int> DaemonProcess::waitExit(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return status_.has_value(); });
    return status_;
}

bool DaemonProcess::running()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !status_.has_value();
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Looks at a symbolic link itself, not at its target. The mask removes the file type: 0100644
// becomes 0644.
int modeOf(const fs::path& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string messageOf(const std::string& line)
{
    // The front's lines: "date time com.orvel.device-helper[pid:tid] message".
    const std::string front = " com.orvel.device-helper[";
    const std::size_t frontAt = line.find(front);
    if (!line.empty() && line[0] != '[' && frontAt != std::string::npos) {
        const std::size_t end = line.find("] ", frontAt);
        return end == std::string::npos ? line : line.substr(end + 2);
    }
    // The logger's lines: "[date time] [level] [thread] message".
    std::size_t at = 0;
    // Each pass skips one bracketed field: "[t] [info] [12] Ready" leaves "Ready". Later brackets
    // belong to the message, and a line with fewer fields is returned whole.
    for (int field = 0; field < 3; ++field) {
        at = line.find("] ", at);
        if (at == std::string::npos) {
            return line;
        }
        at += 2;
    }
    return line.substr(at);
}

// Takes the first logger line whose message begins with the text; the front's lines are passed
// over.
std::optional<pid_t> threadOf(const std::string& log, const std::string& text)
{
    for (const std::string& line : linesOf(log)) {
        if (line.empty() || line[0] != '[' || messageOf(line).rfind(text, 0) != 0) {
            continue;
        }
        // "[time] [level] [thread] message"
        const std::size_t level = line.find("] [");
        const std::size_t thread = level == std::string::npos ? level : line.find("] [", level + 3);
        if (thread == std::string::npos) {
            return std::nullopt;
        }
        // stol stops at the closing bracket, so "12] Ready" gives 12.
        return static_cast<pid_t>(std::stol(line.substr(thread + 3)));
    }
    return std::nullopt;
}

}  // namespace daemon_test
