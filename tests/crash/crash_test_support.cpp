/*
 * Runs child processes for the crash tests and turns what they leave behind into values a test can
 * compare. runProgram and runForked share one path: two in-memory files are made before the fork,
 * the child writes its output into them, waitForChild polls until it ends, and only then are they
 * read back. The lldb and stack walker helpers are built on runProgram, and the marker and dump
 * helpers read the file system. Problems are mostly recorded as gtest failures while the helper
 * still returns, so a caller must check the result itself.
 */
#include "crash_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace crash_test {

TempDir::TempDir()
{
    // mkdtemp overwrites the X's in place, so this must be a writable array, and path_ is taken
    // from it only after the call.
    char pattern[] = "/tmp/ov_crash_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
    ::chmod(pattern, 0755);
}

TempDir::~TempDir()
{
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

int makeCapture(const char* name)
{
    // A memory file, unlike a pipe, never fills up and blocks the child, so the parent can wait
    // first and read afterwards. The close-on-exec flag does not carry over to the copies dup2
    // makes, so the program keeps only its standard descriptors.
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    }
    return fd;
}

std::string drainCapture(int fd)
{
    std::string text;
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        // The child's descriptors share this file's offset, which its writes have moved to the
        // end. A plain read would start there and find nothing, so pread gets its own offset from
        // 0.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    ::close(fd);
    return text;
}

// In the child: standard output and error into the captures.
void redirectInChild(int out, int err)
{
    if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(120);
    }
}

// Waits for the child to end, passing on every signal a traced child stops
// with (the exec trap excepted), and kills it after `timeout`.
void waitForChild(ChildResult& result, bool traced, std::chrono::seconds timeout)
{
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, which leads to the deadline check and the
        // short sleep below.
        const pid_t got = ::waitpid(result.pid, &status, WNOHANG | __WALL);
        if (got == result.pid) {
            if (WIFEXITED(status)) {
                result.exited = true;
                result.exitCode = WEXITSTATUS(status);
                return;
            }
            if (WIFSIGNALED(status)) {
                result.signal = WTERMSIG(status);
                return;
            }
            if (WIFSTOPPED(status) && traced) {
                // The exec of a traced child shows up as SIGTRAP and is resumed with 0, that is,
                // no signal. Any other stop is resumed with its own number: a SIGSEGV stop
                // continues with SIGSEGV, so the child meets it as if untraced.
                const int signal = WSTOPSIG(status);
                ::ptrace(PTRACE_CONT, result.pid, nullptr,
                         reinterpret_cast<void*>(static_cast<long>(signal == SIGTRAP ? 0 : signal)));
            }
            continue;
        }
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "child " << result.pid << " did not end within " << timeout.count() << " s";
            ::kill(result.pid, SIGKILL);
            ::waitpid(result.pid, &status, __WALL);
            // Set by hand because the status of this last wait is not decoded; `exited` stays
            // false.
            result.signal = SIGKILL;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

ChildResult runProgram(const ChildOptions& options)
{
    const int out = makeCapture("child_stdout");
    const int err = makeCapture("child_stderr");
    // The pointers refer to the strings in `options`, which outlive the call, and execvp needs the
    // closing null. It searches PATH for a name without a slash, as with "ldd".
    std::vector<char*> argv;
    for (const std::string& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Text still buffered in stdio would be copied by the fork and could be written twice.
    std::fflush(nullptr);
    ChildResult result;
    result.pid = ::fork();
    if (result.pid == 0) {
        redirectInChild(out, err);
        ::umask(options.umask);
        // Exit codes 120 to 122 and 127 tell a failed set-up step or exec from the program's own
        // result. A relative args[0] is resolved after this change of directory.
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
            ::_exit(121);
        }
        for (const std::string& entry : options.env) {
            ::putenv(const_cast<char*>(entry.c_str()));
        }
        if (options.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(122);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (result.pid > 0) {
        waitForChild(result, options.traced, options.timeout);
    } else {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    result.out = drainCapture(out);
    result.err = drainCapture(err);
    return result;
}

ChildResult runForked(const std::function<int()>& body, mode_t umask)
{
    const int out = makeCapture("forked_stdout");
    const int err = makeCapture("forked_stderr");
    std::fflush(nullptr);
    ChildResult result;
    result.pid = ::fork();
    if (result.pid == 0) {
        redirectInChild(out, err);
        ::umask(umask);
        int code = 125;
        try {
            code = body();
        } catch (...) {
            code = 124;
        }
        // _exit does not flush stdio, so the body's output is flushed here. It also skips static
        // destructors, which in this copy would delete directories the parent still uses, such as
        // the symbol store.
        std::fflush(nullptr);
        ::_exit(code);
    }
    if (result.pid > 0) {
        waitForChild(result, false, std::chrono::seconds(30));
    } else {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    result.out = drainCapture(out);
    result.err = drainCapture(err);
    return result;
}

std::string crasherPath()
{
    return OV_CRASHER_PATH;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened adds nothing, so a missing file reads as an empty string with
    // no failure recorded.
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty element, but blank lines in between are kept: "a\n\nb\n" gives
    // "a", "", "b".
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

mode_t modeOf(const fs::path& path)
{
    struct stat st { };
    // lstat describes a symbolic link itself, not its target. The mask below drops the file type:
    // 0100644 becomes 0644.
    if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
        return 0;
    }
    return st.st_mode & 07777;
}

std::vector<fs::path> dumpFiles(const fs::path& directory)
{
    std::vector<fs::path> dumps;
    std::error_code ec;
    // A directory that does not exist yields an empty list, so tests can ask for dumps where none
    // were ever written.
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".dmp") {
            dumps.push_back(entry.path());
        }
    }
    std::sort(dumps.begin(), dumps.end());
    return dumps;
}

std::vector<std::pair<std::string, std::string>> markerFields(const fs::path& marker)
{
    std::vector<std::pair<std::string, std::string>> fields;
    for (const std::string& line : splitLines(readFile(marker))) {
        const std::size_t equals = line.find('=');
        // "a=b=c" gives "a" and "b=c"; a line without '=' becomes a key with an empty value.
        fields.emplace_back(line.substr(0, equals), equals == std::string::npos ? "" : line.substr(equals + 1));
    }
    return fields;
}

std::string lldbOutput(const fs::path& dump, const std::string& executable, const std::vector<std::string>& commands)
{
    const std::string lldb = OV_LLDB;
    if (lldb.empty()) {
        ADD_FAILURE() << "lldb is not installed (scripts/install-deps installs it)";
        return {};
    }
    ChildOptions options;
    options.args = {lldb, "--batch", "--no-lldbinit", "-c", dump.string(), executable};
    for (const std::string& command : commands) {
        options.args.push_back("-o");
        options.args.push_back(command);
    }
    // Debian's lldb does not find its own Python module without this.
    options.env = {std::string("PYTHONPATH=") + OV_LLDB_PYTHONPATH};
    options.timeout = std::chrono::seconds(60);
    const ChildResult result = runProgram(options);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << "lldb failed:\n" << result.out << result.err;
    return result.out;
}

std::size_t lldbThreadCount(const std::string& output)
{
    // The colon after the number matters: "* thread #1: tid = 7" counts, while "* thread #1, name"
    // does not.
    static const std::regex kThread(R"(^[ *] thread #\d+: tid = )");
    std::size_t count = 0;
    for (const std::string& line : splitLines(output)) {
        count += std::regex_search(line, kThread) ? 1 : 0;
    }
    return count;
}

std::string lldbBacktrace(const std::string& output)
{
    // Output of any command given after "bt" is included too, so "bt" should come last.
    const std::size_t start = output.find("(lldb) bt");
    return start == std::string::npos ? std::string() : output.substr(start);
}

namespace {

const fs::path kToolsDir = OV_MINIDUMP_TOOLS_DIR;

// Puts the symbol file that dump_syms makes for `binary` where the stack
// walker looks for it: STORE/NAME/ID/NAME.sym, with the ID of its MODULE line
// and NAME the file's own name as the dump lists it (the MODULE line carries
// a library's soname instead).
void addSymbols(const fs::path& store, const fs::path& binary)
{
    ChildOptions options;
    options.args = {(kToolsDir / "dump_syms").string(), binary.string()};
    const ChildResult result = runProgram(options);
    std::istringstream header(result.out);
    std::string keyword, os, arch, id;
    // The first line reads MODULE, system, architecture, ID, name; the name is left unread.
    header >> keyword >> os >> arch >> id;
    if (keyword != "MODULE" || id.empty()) {
        return;  // a library without unwind information: walked by scanning
    }
    const std::string name = binary.filename().string();
    fs::create_directories(store / name / id);
    std::ofstream(store / name / id / (name + ".sym")) << result.out;
}

// Symbols for the crasher and every library it loads, made once.
const fs::path& symbolStore()
{
    static TempDir storage;
    static bool made = false;
    if (!made) {
        // Set before the work, so a later call does not repeat it even if this one throws.
        made = true;
        const fs::path store = storage.path() / "symbols";
        addSymbols(store, fs::canonical(crasherPath()));
        ChildOptions ldd;
        ldd.args = {"ldd", crasherPath()};
        for (const std::string& line : splitLines(runProgram(ldd).out)) {
            const std::size_t arrow = line.find("=> /");
            if (arrow == std::string::npos) {
                continue;
            }
            // In "\tlibc.so.6 => /lib/libc.so.6 (0x...", the arrow is at 11, the path starts at 14
            // and " (" is at 28, so the length is 28 - 11 - 3 = 14.
            const std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
            std::error_code ec;
            // Resolving symbolic links gives the real file's name, which addSymbols uses for the
            // store's directories.
            const fs::path real = fs::canonical(path, ec);
            if (!ec) {
                addSymbols(store, real);
            }
        }
    }
    static const fs::path store = storage.path() / "symbols";
    return store;
}

}  // namespace

bool stackwalkAvailable()
{
    // Both tools are required, since the walker's symbols come from dump_syms.
    return ::access((kToolsDir / "minidump_stackwalk").c_str(), X_OK) == 0 &&
           ::access((kToolsDir / "dump_syms").c_str(), X_OK) == 0;
}

std::optional<std::string> stackwalkOutput(const fs::path& dump)
{
    if (!stackwalkAvailable()) {
        return std::nullopt;
    }
    ChildOptions options;
    // The first call also builds the symbol store, so it takes longer than later ones.
    options.args = {(kToolsDir / "minidump_stackwalk").string(), "-m", dump.string(), symbolStore().string()};
    const ChildResult result = runProgram(options);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << "stack walker failed:\n" << result.err;
    return result.out;
}

}  // namespace crash_test
