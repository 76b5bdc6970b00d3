/*
 * Runs a dbus-daemon of its own for a test, configured from the system bus's default policies and
 * limits plus the policy file under test. The constructor makes a temporary directory, writes the
 * configuration there, starts the bus and, if asked, puts a mock polkit authority on its address.
 * start() forks the daemon and learns that address through a pipe. Teardown goes the other way,
 * authority, then bus, then directory, both in the destructor and when construction fails
 * half-way.
 */
#include "private_system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/bus_interface/bus_names.h"
#include "mock_polkit_authority.h"
#include "platform/unique_fd.h"

namespace ovtest {

namespace {

constexpr const char* kSystemConf = "/usr/share/dbus-1/system.conf";
constexpr const char* kPolkitPolicyFile = "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf";
constexpr const char* kDbusDaemon = "dbus-daemon";
// The number is told to the bus on its command line, and the child must place the pipe's write end
// on exactly this descriptor before exec.
constexpr int kAddressFd = 3;  // the bus writes its address here (--print-address)

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("PrivateSystemBus: cannot read " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Run before elements(), which searches plain text and would otherwise pick up elements that are
// commented out. "a<!-- b -->c" becomes "ac"; a comment that is never closed takes the rest of the
// text with it.
std::string withoutComments(std::string text)
{
    for (size_t start; (start = text.find("<!--")) != std::string::npos;) {
        const size_t end = text.find("-->", start);
        text.erase(start, end == std::string::npos ? std::string::npos : end + 3 - start);
    }
    return text;
}

// Every element <name ...>...</name> of `text` (these elements do not nest).
std::vector<std::string> elements(const std::string& text, const std::string& name)
{
    std::vector<std::string> found;
    const std::string open = "<" + name;
    const std::string close = "</" + name + ">";
    for (size_t pos = 0; (pos = text.find(open, pos)) != std::string::npos;) {
        // The character after the match must end the tag's name, so a search for "limit" passes
        // over "<limits>".
        const char next = pos + open.size() < text.size() ? text[pos + open.size()] : '\0';
        if (next != ' ' && next != '>' && next != '\t' && next != '\n') {
            pos += open.size();
            continue;
        }
        const size_t end = text.find(close, pos);
        if (end == std::string::npos)
            break;
        // The piece keeps both of its tags and its attributes, so makeConfig() can paste it in
        // unchanged.
        found.push_back(text.substr(pos, end + close.size() - pos));
        pos = end + close.size();
    }
    return found;
}

[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::runtime_error("PrivateSystemBus: " + what + ": " + std::strerror(errno));
}

}  // namespace

std::string PrivateSystemBus::shippedPolicyFile()
{
    return OV_BUS_POLICY_FILE;
}

std::string PrivateSystemBus::polkitPolicyFile()
{
    return kPolkitPolicyFile;
}

// Builds the configuration from text alone, apart from the files it names in includes. Order
// matters: among policies of the same kind, dbus lets later rules override earlier ones, so the
// system's defaults come first and the policy under test comes last.
std::string PrivateSystemBus::makeConfig(const std::string& systemConfText, const std::string& listenAddress,
                                         const std::string& policyFile, const std::string& serviceDirectory,
                                         const std::vector<std::string>& otherPolicyFiles)
{
    const std::string defaults = withoutComments(systemConfText);
    std::string config = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n"
                         "  <type>system</type>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <listen>" +
                         listenAddress + "</listen>\n";
    const std::vector<std::string> policies = elements(defaults, "policy");
    // Stops here rather than run a bus whose rules would differ from the system's without anyone
    // noticing.
    if (policies.empty())
        throw std::runtime_error("PrivateSystemBus: no default policy in the system bus configuration");
    for (const std::string& policy : policies)
        config += "  " + policy + "\n";
    for (const std::string& limit : elements(defaults, "limit"))
        config += "  " + limit + "\n";
    if (!serviceDirectory.empty())
        config += "  <servicedir>" + serviceDirectory + "</servicedir>\n";
    for (const std::string& other : otherPolicyFiles)
        config += "  <include>" + other + "</include>\n";
    config += "  <include>" + policyFile + "</include>\n</busconfig>\n";
    return config;
}

PrivateSystemBus::PrivateSystemBus() : PrivateSystemBus(shippedPolicyFile()) { }

PrivateSystemBus::PrivateSystemBus(const std::string& policyFile, Authority authority)
{
    // Both policy files are checked before anything is created, so these failures leave nothing to
    // clean up and name the file at fault.
    if (access(policyFile.c_str(), R_OK) != 0)
        throwErrno("policy file " + policyFile);
    if (access(kPolkitPolicyFile, R_OK) != 0)
        throwErrno(std::string("polkit's policy file (package polkitd) ") + kPolkitPolicyFile);

    // A writable array, because mkdtemp replaces the X's in place. It creates the directory for
    // its owner alone, hence the chmod below.
    char dirTemplate[] = "/tmp/ov-bus-XXXXXX";
    if (!mkdtemp(dirTemplate))
        throwErrno("mkdtemp");
    directory_ = dirTemplate;
    // The directory exists from here on, and the destructor does not run for a constructor that
    // throws, so the handler has to undo everything itself.
    try {
        // Other accounts must reach the socket inside.
        if (chmod(directory_.c_str(), 0755) != 0)
            throwErrno("chmod " + directory_);
        configFile_ = directory_ + "/bus.conf";
        if (mkdir(serviceDirectory().c_str(), 0755) != 0)
            throwErrno("mkdir " + serviceDirectory());
        {
            // The inner block closes the file before the bus is started and reads it; the flush
            // brings a write error to light while it can still be reported.
            std::ofstream config(configFile_);
            config << makeConfig(readFile(kSystemConf), "unix:path=" + directory_ + "/system_bus_socket", policyFile,
                                 serviceDirectory(), {kPolkitPolicyFile});
            if (!config.flush())
                throw std::runtime_error("PrivateSystemBus: cannot write " + configFile_);
        }
        address_ = start();
        if (authority == Authority::kMockAllowingCameras) {
            // Comes last because it connects to address_, and its constructor returns only when
            // the authority owns its name. A test can therefore use the bus at once.
            polkit_ = std::make_unique<MockPolkitAuthority>(
                address_, std::vector<std::string>{std::string(ov::bus::kUseCameraAction)}, directory_);
        }
    } catch (...) {
        polkit_.reset();
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

std::string PrivateSystemBus::start()
{
    int pipeFds[2];
    // Both ends close on exec, so the bus keeps only the descriptor that is prepared for it in the
    // child.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throwErrno("pipe2");
    ov::platform::UniqueFd readEnd(pipeFds[0]);
    ov::platform::UniqueFd writeEnd(pipeFds[1]);
    const std::string configArg = "--config-file=" + configFile_;
    const std::string printArg = "--print-address=" + std::to_string(kAddressFd);
    std::vector<char*> argv = {const_cast<char*>(kDbusDaemon), const_cast<char*>(configArg.c_str()),
                               const_cast<char*>("--nofork"), const_cast<char*>(printArg.c_str()), nullptr};
    // The bus runs without the test's preload (the camera emulator's), as the
    // clients do: its own system calls are the real ones.
    std::vector<char*> envp;
    // The entries are not copied: envp points at the strings of the test's own environment, which
    // the child sees unchanged after the fork.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "LD_PRELOAD=", 11) != 0)
            envp.push_back(*variable);
    }
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throwErrno("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec. A test that dies
        // leaves no bus behind: the bus gets SIGTERM when the thread that
        // started it ends. dup2 onto itself would keep close-on-exec.
        const int fd = writeEnd.get();
        // With the write end on 7, dup2 makes a copy on 3 that stays open across exec; if it is
        // already 3, clearing its flags does the same. Either call gives a negative result on
        // failure.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 ||
            (fd == kAddressFd ? fcntl(fd, F_SETFD, 0) : dup2(fd, kAddressFd)) < 0)
            _exit(126);
        // Unlike the authority's interpreter, the bus is given by bare name and looked up in PATH.
        execvpe(kDbusDaemon, argv.data(), envp.data());
        _exit(127);
    }
    // The parent's copy has to go before reading: while it is open, a bus that quits would cause
    // no end of file, and readAddress() would wait out its whole time.
    writeEnd.reset();
    return readAddress(readEnd.get());
}

std::string PrivateSystemBus::readAddress(int fd) const
{
    // The bus prints its address once it listens; end of file means it quit.
    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (printed.find('\n') == std::string::npos) {
        // Worked out afresh in each round, so the 10 s cover the whole wait, however many pieces
        // the address arrives in.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        char buffer[512];
        const ssize_t n = ready > 0 ? read(fd, buffer, sizeof buffer) : 0;
        // Time run out, end of file and a read error all end the loop here, and the missing
        // newline then turns each of them into the exception below.
        if (n <= 0)
            break;
        printed.append(buffer, static_cast<size_t>(n));
    }
    const size_t newline = printed.find('\n');
    if (newline == std::string::npos)
        throw std::runtime_error("PrivateSystemBus: dbus-daemon printed no address (config " + configFile_ + ")");
    return printed.substr(0, newline);
}

PrivateSystemBus::~PrivateSystemBus()
{
    // The authority goes while the bus still runs, because its stop() asks the bus whether the
    // name has been given up.
    polkit_.reset();
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void PrivateSystemBus::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const pid_t done = waitpid(pid_, nullptr, WNOHANG);
        // An error other than an interruption means there is no such child to wait for, so the
        // loop ends as if the bus had been reaped.
        if (done == pid_ || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // A bus still running 5 s after SIGTERM is killed. SIGKILL cannot be ignored, so the
            // wait that follows may block.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Makes a further stop() do nothing, and keeps a pid that may be reused from being signalled.
    pid_ = -1;
}

}  // namespace ovtest
