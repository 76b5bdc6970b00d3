// orvel-devicectl: the device helper from the command line, one subcommand
// per task. Human output by default, --json for scripts; exit status 0 only
// on success, 1 when the daemon or the camera refused or failed, 2 for a
// usage error.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "commands.h"
#include "generated_files.h"
#include "orvel/device_helper_client.h"

namespace {

std::atomic<bool> interrupted{false};

void onStopSignal(int)
{
    interrupted.store(true);
}

void installStopSignals()
{
    struct sigaction action { };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed pipe on standard output ends the write, not the process.
    signal(SIGPIPE, SIG_IGN);
}

void printOverview(std::ostream& out)
{
    out << "usage: orvel-devicectl [--json] SUBCOMMAND [ARGS...]\n"
           "       orvel-devicectl SUBCOMMAND --help\n"
           "       orvel-devicectl --version\n\n"
           "Talks to the device helper daemon (com.orvel.device-helper) on the system bus\n"
           "(DBUS_SYSTEM_BUS_ADDRESS when set). DEVICE is a device id from `list`; it may be\n"
           "left out when exactly one camera is attached.\n\n"
           "subcommands:\n";
    for (const devicectl::Subcommand& s : devicectl::subcommands()) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-12s %s\n", s.name, s.summary);
        out << line;
    }
}

// --version: this program's version, and the daemon's when it answers (a
// daemon that does not is said, not an error).
int printVersions(bool json)
{
    std::string daemon;
    std::string whyNot;
    try {
        orvel::DeviceHelperClient client;
        daemon = client.version();
    } catch (const std::exception& e) {
        whyNot = e.what();
    }
    if (json) {
        nlohmann::json out{{"client", OV_DEVICECTL_VERSION}, {"daemon", nullptr}};
        if (whyNot.empty()) {
            out["daemon"] = daemon;
        } else {
            out["daemonError"] = whyNot;
        }
        std::cout << out.dump() << std::endl;
    } else {
        std::cout << "orvel-devicectl " << OV_DEVICECTL_VERSION << "\n"
                  << "daemon          " << (whyNot.empty() ? daemon : "not answering: " + whyNot) << "\n";
    }
    return 0;
}

// Hidden subcommands: the files the build makes from the help pages, and the
// words the completion script asks for.
std::optional<int> runHidden(const std::vector<std::string>& words)
{
    if (words[0] == "__manual-text") {
        devicectl::writeManualText(std::cout, OV_DEVICECTL_VERSION);
        return 0;
    }
    if (words[0] == "__bash-completion") {
        devicectl::writeBashCompletion(std::cout);
        return 0;
    }
    if (words[0] == "__complete") {
        return devicectl::runComplete(std::vector<std::string>(words.begin() + 1, words.end()));
    }
    return std::nullopt;
}

// An error for the user: a line on standard error, and with --json an
// object on standard output as well.
int report(bool json, const std::string& code, const std::string& message, int status)
{
    std::cerr << "orvel-devicectl: " << message << "\n";
    if (json) {
        std::cout << nlohmann::json{{"error", code}, {"message", message}}.dump() << std::endl;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    installStopSignals();
    std::vector<std::string> words;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            words.emplace_back(argv[i]);
        }
    }
    if (!words.empty() && words[0] == "--version") {
        return printVersions(json);
    }
    if (!words.empty()) {
        if (const std::optional<int> status = runHidden(words)) {
            return *status;
        }
    }
    if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        if (words.size() >= 2 && words[0] == "help") {
            words = {words[1], "--help"};
        } else {
            printOverview(words.empty() ? std::cerr : std::cout);
            return words.empty() ? 2 : 0;
        }
    }
    const devicectl::Subcommand* command = nullptr;
    for (const devicectl::Subcommand& s : devicectl::subcommands()) {
        if (words[0] == s.name) {
            command = &s;
        }
    }
    if (command == nullptr) {
        printOverview(std::cerr);
        return report(json, "usage", "unknown subcommand '" + words[0] + "'", 2);
    }
    const devicectl::Context context{json, &interrupted};
    try {
        return command->run(context, std::vector<std::string>(words.begin() + 1, words.end()));
    } catch (const devicectl::UsageError& e) {
        return report(json, "usage", std::string(e.what()) + " (see orvel-devicectl " + command->name + " --help)", 2);
    } catch (const orvel::DeviceHelperError& e) {
        return report(json, orvel::errorCodeName(e.code()), e.what(), 1);
    } catch (const std::exception& e) {
        return report(json, "error", e.what(), 1);
    }
}
