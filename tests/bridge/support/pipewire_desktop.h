#pragma once
// PipeWireDesktop: a desktop user's PipeWire for a test: Debian's pipewire and
// wireplumber started in a private runtime directory (mode 0700) with a
// private session bus, as a user session has them. Programs reach it
// through environment() (XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS).
// Their output goes to log files in the runtime directory (logTail()).
//
// Thread rules: one thread at a time. The processes are ended (SIGTERM,
// then SIGKILL) and the directory removed when the object goes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace ovtest {

class PipeWireDesktop {
public:
    // Starts the bus, pipewire and wireplumber and waits until wireplumber
    // serves (its export connection is there). Throws std::runtime_error when
    // one does not start within 20 s.
    PipeWireDesktop();
    ~PipeWireDesktop();

    PipeWireDesktop(const PipeWireDesktop&) = delete;
    PipeWireDesktop& operator=(const PipeWireDesktop&) = delete;

    // "NAME=value" entries a PipeWire client needs.
    std::vector<std::string> environment() const;
    const std::string& runtimeDirectory() const { return directory_; }

    // pw-dump's objects (an empty array when it fails).
    nlohmann::json dump() const;
    // The node whose node.name is `name`, as pw-dump shows it.
    std::optional<nlohmann::json> node(const std::string& name) const;
    // Polls until the node is there (or, with present false, gone).
    bool waitForNode(const std::string& name, bool present, std::chrono::milliseconds timeout) const;

    // The last lines of the servers' logs, for a failure's report.
    std::string logTail() const;

    // The emulator's variables, which the desktop's programs do not get.
    static const std::vector<std::string>& emulatorVariables();

    // Runs argv with its standard output and error appended to `logFile`
    // (through /bin/sh, which execs it: the program keeps its own pid and
    // executable), in this test's environment less `unset`, plus `set`.
    static std::unique_ptr<ChildProcess> startLogged(const std::vector<std::string>& argv, const std::string& logFile,
                                                     const std::vector<std::string>& unset,
                                                     const std::vector<std::string>& set);

private:
    std::string directory_;
    std::string busAddress_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> pipewire_;
    std::unique_ptr<ChildProcess> wireplumber_;
};

}  // namespace ovtest
