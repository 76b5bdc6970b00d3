/*
 * Runs a python-dbusmock process that takes polkit's name on a given bus, and steers it with
 * method calls over one kept sd-bus connection. Construction connects, prepares the template copy
 * and the log, and ends in start(), which forks the process and polls the bus until the name has
 * an owner. stop() uses the same name check to see that the bus has let go. pid_ alone records
 * whether the process runs, while callLog() only reads the log file and so also works after
 * stop().
 */
#include "mock_polkit_authority.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ovtest {

namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
// The account polkit runs as, which alone may own its name.
constexpr const char* kPolkitAccount = "polkitd";
// Debian's interpreter, which has python3-dbusmock (not whatever python3 PATH finds first).
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("MockPolkitAuthority: " + what);
}

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A sd_bus_error freed on every path.
struct BusError {
    // Must start out null: the destructor frees it even when no call has filled it in.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    std::string text(int status) const
    {
        // A named error carries its own text; without one, only the negative errno in `status` is
        // left, which strerror needs as a positive number.
        return error.name != nullptr ? std::string(error.name) + ": " + (error.message ? error.message : "")
                                     : std::strerror(-status);
    }
};

// The append functions share one signature so that callMock() can take any of them. The type
// behind `argument` is not checked: here it must be a vector of strings.
int appendStrings(sd_bus_message* call, const void* argument)
{
    std::vector<char*> list;
    for (const std::string& s : *static_cast<const std::vector<std::string>*>(argument))
        list.push_back(const_cast<char*>(s.c_str()));
    // sd-bus finds the end of the list by this null pointer, so an empty vector is sent as an
    // empty array. The message takes copies, so the list may go when this returns.
    list.push_back(nullptr);
    return sd_bus_message_append_strv(call, list.data());
}

int appendBoolean(sd_bus_message* call, const void* argument)
{
    return sd_bus_message_append(call, "b", *static_cast<const bool*>(argument) ? 1 : 0);
}

int appendNothing(sd_bus_message*, const void*)
{
    return 0;
}

std::string parametersJson(const std::vector<std::string>& allowed)
{
    // Action ids are plain names: no character needs escaping.
    std::string json = "{\"allowed\": [";
    // The comma goes before every item but the first: {"a", "b"} gives {"allowed": ["a", "b"]},
    // and an empty list gives {"allowed": []}.
    for (std::size_t i = 0; i < allowed.size(); ++i)
        json += (i ? ", \"" : "\"") + allowed[i] + "\"";
    return json + "]}";
}

}  // namespace

std::string MockPolkitAuthority::templateFile()
{
    return OV_MOCK_POLKIT_TEMPLATE;
}

void MockPolkitAuthority::BusCloser::operator()(sd_bus* bus) const
{
    sd_bus_flush_close_unref(bus);
}

MockPolkitAuthority::MockPolkitAuthority(std::string busAddress, std::vector<std::string> allowed,
                                         const std::string& directory)
    : busAddress_(std::move(busAddress)), defaults_(std::move(allowed))
{
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0)
        fail("sd_bus_new");
    // Owned before the next step that can fail, so that a throw from here on still closes the
    // connection.
    bus_.reset(raw);
    int r = sd_bus_set_address(raw, busAddress_.c_str());
    // Marks the peer as a message bus, so that starting the connection also registers with it.
    // Each step runs only if the one before succeeded, which leaves the first error in r.
    if (r >= 0)
        r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0)
        r = sd_bus_start(raw);
    if (r < 0)
        fail("cannot connect to " + busAddress_ + ": " + std::strerror(-r));

    const passwd* account = getpwnam(kPolkitAccount);
    if (account == nullptr)
        fail(std::string("no account ") + kPolkitAccount + " (install polkitd)");
    templateCopy_ = directory + "/mock_polkit_authority.py";
    logFile_ = directory + "/polkit-calls.log";
    std::error_code ec;
    // The process runs as another account, which may have no access to the source tree, so it gets
    // a copy in the test's directory.
    std::filesystem::copy_file(templateFile(), templateCopy_, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        fail("cannot copy " + templateFile() + ": " + ec.message());
    chmod(templateCopy_.c_str(), 0644);
    if (!std::ofstream(logFile_, std::ios::trunc))
        fail("cannot create " + logFile_);
    // The file is created by the test but written by the authority after it has changed accounts,
    // so it has to belong to that account.
    if (chown(logFile_.c_str(), account->pw_uid, account->pw_gid) != 0)
        fail("chown " + logFile_ + ": " + std::strerror(errno));
    start();
}

MockPolkitAuthority::~MockPolkitAuthority()
{
    stop();
}

void MockPolkitAuthority::start()
{
    // Starting a running authority changes nothing, not even the actions it allows at that moment.
    if (running())
        return;
    launch();
    try {
        waitUntilServing();
    } catch (...) {
        // Needed above all for the constructor: when it throws, the destructor does not run, and
        // the child would be left behind. stop() does nothing if the child has already been
        // reaped.
        stop();
        throw;
    }
}

void MockPolkitAuthority::launch()
{
    // argv and envp only point into these strings, so they are all built before the fork and must
    // live until execve.
    const std::string reuid = std::string("--reuid=") + kPolkitAccount;
    const std::string regid = std::string("--regid=") + kPolkitAccount;
    const std::string parameters = parametersJson(defaults_);
    // setpriv changes the account and then executes python in the same process, so pid_ stays
    // valid for signals and waits.
    std::vector<const char*> argv = {
        kSetpriv,       reuid.c_str(),      regid.c_str(), "--clear-groups", kPython,
        "-m",           "dbusmock",         "--system",    "--template",     templateCopy_.c_str(),
        "--parameters", parameters.c_str(), "--logfile",   logFile_.c_str(), nullptr};
    // A clean environment: none of a test's preloads, only the bus.
    const std::string busVariable = "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_;
    std::vector<const char*> envp = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/", "LANG=C.UTF-8",
                                     busVariable.c_str(), nullptr};
    pid_ = fork();
    if (pid_ < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec. The authority also quits
        // when its bus goes.
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        execve(kSetpriv, const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        // _exit skips the exit handlers and stdio buffers copied from the test. The parent then
        // reports the raw wait status, here 127 * 256 = 32512.
        _exit(127);
    }
}

void MockPolkitAuthority::waitUntilServing()
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        if (nameHasOwner())
            return;
        int status = 0;
        // WNOHANG gives 0 while the child still runs. Once it has been reaped its pid may be
        // reused, so pid_ is cleared before the throw and stop() cannot signal a stranger.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            fail("the authority ended before it served (status " + std::to_string(status) +
                 "); is python3-dbusmock installed?");
        }
        if (std::chrono::steady_clock::now() > deadline)
            fail("the authority did not take its name within 20 s");
        std::this_thread::sleep_for(10ms);
    }
}

void MockPolkitAuthority::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The name goes with the process; wait until the bus has seen it go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Without this wait, a start() right after could still see the old owner and return before the
    // new process serves. Running out of time is not reported.
    while (nameHasOwner() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void MockPolkitAuthority::setAllowed(const std::vector<std::string>& actions)
{
    callMock("SetAllowed", appendStrings, &actions);
}

void MockPolkitAuthority::setHanging(bool hanging)
{
    callMock("SimulateHang", appendBoolean, &hanging);
    // Hanging is switched off first, so no new call can be held after the waiting ones are
    // released.
    if (!hanging)
        callMock("ReleaseHangingCalls", appendNothing, nullptr);
}

// `append` and `argument` must fit together, as the pointer's type is lost on the way. Any
// failure, from building the call to an error reply, ends in an exception.
void MockPolkitAuthority::callMock(const char* method, int (*append)(sd_bus_message*, const void*),
                                   const void* argument)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kPolkitName, kPolkitPath, kMockInterface, method);
    if (r < 0)
        fail(std::string("cannot make ") + method + ": " + std::strerror(-r));
    Message call(raw);
    r = append(call.get(), argument);
    if (r < 0)
        fail(std::string("cannot write ") + method + ": " + std::strerror(-r));
    BusError error;
    sd_bus_message* reply = nullptr;
    // The timeout is in microseconds, so the authority has 10 s to answer.
    r = sd_bus_call(bus_.get(), call.get(), 10'000'000, &error.error, &reply);
    Message replyOwner(reply);
    if (r < 0)
        fail(std::string(method) + " failed: " + error.text(r));
}

bool MockPolkitAuthority::nameHasOwner()
{
    BusError error;
    sd_bus_message* reply = nullptr;
    // The question goes to the bus itself, so it is answered even while there is no authority. A
    // failed call counts as no owner, which also ends the wait in stop() if the bus is gone.
    const int r = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner", &error.error, &reply, "s", kPolkitName);
    Message replyOwner(reply);
    int owned = 0;
    return r >= 0 && sd_bus_message_read(reply, "b", &owned) >= 0 && owned != 0;
}

std::vector<std::string> MockPolkitAuthority::callLog(const std::string& method) const
{
    std::vector<std::string> calls;
    std::ifstream log(logFile_);
    // The spaces on both sides keep a method from matching inside a longer name. With
    // "CheckAuthorization", a line "1.5 CheckAuthorization x y" yields "x y".
    const std::string marker = " " + method + " ";
    for (std::string line; std::getline(log, line);) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos)
            calls.push_back(line.substr(at + marker.size()));
    }
    return calls;
}

}  // namespace ovtest
