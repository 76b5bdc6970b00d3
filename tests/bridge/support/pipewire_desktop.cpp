/*
 * Runs a private session bus, PipeWire and WirePlumber as child processes and looks at the
 * resulting graph through pw-dump. The constructor starts them in that order, because the bus
 * address is part of the environment the other two get, and returns once WirePlumber's export
 * client shows up in a dump. Node lookups and waits each take fresh dumps, so nothing about the
 * graph is cached. The servers' sockets and logs share one temporary directory, which the
 * destructor removes after stopping the processes in reverse order.
 */
#include "pipewire_desktop.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "cli_process.h"

namespace ovtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the whole file but keeps at most `lines` lines in memory by dropping the oldest. Each line
// is prefixed with its path, so joined logs can be told apart. A file that cannot be opened gives
// an empty string.
std::string tail(const std::string& path, int lines)
{
    std::ifstream in(path);
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        kept.push_back(line);
        if (static_cast<int>(kept.size()) > lines) {
            kept.erase(kept.begin());
        }
    }
    std::string out;
    for (const std::string& line : kept) {
        out += path + ": " + line + "\n";
    }
    return out;
}

// An empty pointer is allowed. SIGTERM comes first so the process can shut down by itself before
// the reset.
void stop(std::unique_ptr<ChildProcess>& process)
{
    if (!process) {
        return;
    }
    process->signal(SIGTERM);
    process.reset();  // reaps it, killing it first if it lingers
}

}  // namespace

const std::vector<std::string>& PipeWireDesktop::emulatorVariables()
{
    static const std::vector<std::string> names = {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"};
    return names;
}

std::unique_ptr<ChildProcess> PipeWireDesktop::startLogged(const std::vector<std::string>& argv,
                                                           const std::string& logFile,
                                                           const std::vector<std::string>& unset,
                                                           const std::vector<std::string>& set)
{
    // The last "sh" becomes $0, so argv starts at $1 and "$@" passes it on unchanged, without the
    // shell splitting or expanding it. The log's path goes through the environment for the same
    // reason: it needs no quoting in the script.
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" >>\"$OV_CHILD_LOG\" 2>&1", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    std::vector<std::string> environment = set;
    environment.push_back("OV_CHILD_LOG=" + logFile);
    return std::make_unique<ChildProcess>(shell, unset, environment);
}

PipeWireDesktop::PipeWireDesktop()
{
    char pattern[] = "/tmp/ov-pipewire-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    chmod(directory_.c_str(), 0700);

    std::vector<std::string> unset = emulatorVariables();
    unset.push_back("DBUS_SYSTEM_BUS_ADDRESS");
    // Not started through startLogged(), because its standard output is read here:
    // --print-address=1 writes the address there.
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                                   "--address=unix:path=" + directory_ + "/bus",
                                                                   "--print-address=1"},
                                          unset);
    const std::optional<std::string> address = bus_->readLine(10s);
    if (!address) {
        throw std::runtime_error("the session bus did not start");
    }
    busAddress_ = *address;

    // Must follow the assignment of busAddress_, which environment() puts into its result.
    const std::vector<std::string> env = environment();
    pipewire_ = startLogged({"pipewire"}, directory_ + "/pipewire.log", unset, env);
    // One deadline for both servers: if PipeWire takes 5 s, WirePlumber has about 15 s left.
    const auto deadline = Clock::now() + 20s;
    // The socket's file in the runtime directory is the sign that PipeWire is up.
    while (!std::filesystem::exists(directory_ + "/pipewire-0")) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("pipewire did not start:\n" + logTail());
        }
        std::this_thread::sleep_for(20ms);
    }
    wireplumber_ = startLogged({"wireplumber"}, directory_ + "/wireplumber.log", unset, env);
    // WirePlumber serves once its second connection, the one it exports
    // its objects on, is there (a stream it has not linked yet it links then).
    for (;;) {
        bool ready = false;
        // A dump that fails is an empty array, which counts as not ready and is tried again until
        // the deadline.
        for (const nlohmann::json& object : dump()) {
            ready = ready || (object.value("type", "") == "PipeWire:Interface:Client" && object.contains("info") &&
                              object["info"].contains("props") &&
                              object["info"]["props"].value("application.name", "") == "WirePlumber [export]");
        }
        if (ready) {
            break;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("wireplumber did not start:\n" + logTail());
        }
        std::this_thread::sleep_for(50ms);
    }
}

PipeWireDesktop::~PipeWireDesktop()
{
    stop(wireplumber_);
    stop(pipewire_);
    stop(bus_);
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::string> PipeWireDesktop::environment() const
{
    return {"XDG_RUNTIME_DIR=" + directory_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
}

nlohmann::json PipeWireDesktop::dump() const
{
    // env adds the desktop's variables for pw-dump alone, leaving the test's own environment as it
    // is.
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const std::string& e : environment()) {
        argv.push_back(e);
    }
    argv.push_back("pw-dump");
    const CliProcess::Result r = CliProcess::run(argv, 10s);
    // With exceptions off, bad JSON gives a discarded value, which is not an array and so ends in
    // the empty result below.
    nlohmann::json objects = nlohmann::json::parse(r.out, nullptr, false);
    return r.status == 0 && objects.is_array() ? objects : nlohmann::json::array();
}

std::optional<nlohmann::json> PipeWireDesktop::node(const std::string& name) const
{
    for (const nlohmann::json& object : dump()) {
        // The contains() checks come first because an object may lack info or props, and indexing
        // a missing key of a const json object is undefined.
        if (object.value("type", "") == "PipeWire:Interface:Node" && object.contains("info") &&
            object["info"].contains("props") && object["info"]["props"].value("node.name", "") == name) {
            return object;
        }
    }
    return std::nullopt;
}

// Looks before testing the deadline, so even a zero timeout gets one look. The time is not checked
// during a dump, so the call can overrun by the length of one.
bool PipeWireDesktop::waitForNode(const std::string& name, bool present, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (node(name).has_value() == present) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(30ms);
    }
}

std::string PipeWireDesktop::logTail() const
{
    return tail(directory_ + "/pipewire.log", 20) + tail(directory_ + "/wireplumber.log", 20);
}

}  // namespace ovtest
