#pragma once

// A private system bus for tests: a dbus-daemon of its own, run with the
// system bus's default policy (taken from the installed system.conf) plus
// polkit's policy file and the daemon's shipped one, listening on a socket in
// a fresh directory. By default polkit's authority serves on it as a mock
// (mock_polkit_authority.h) that allows the daemon's camera action, so that a
// daemon on this bus opens cameras; polkit() steers it.
// Tests connect through address() (for example by exporting it as
// DBUS_SYSTEM_BUS_ADDRESS) and get the same refusals a real system bus would
// give, unlike a session bus, whose policy allows everything.
//
// The bus runs without the test's LD_PRELOAD (the camera emulator's), like
// the clients, and as the account that starts it; started as root, other accounts
// (setpriv --reuid=65534 ...) may connect to it. Construct and destroy on one
// thread, which must outlive the bus (the bus is told to end when the thread
// that started it ends, so a crashed test leaves none behind); address() and
// the other accessors from any thread.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ovtest {

class MockPolkitAuthority;

class PrivateSystemBus {
public:
    enum class Authority {
        kMockAllowingCameras,  // the mock authority, allowing the camera action
        kNone,  // no authority: polkit's name has no owner
    };

    // Starts the bus with the daemon's shipped policy file.
    PrivateSystemBus();
    // Starts the bus with `policyFile` in place of the shipped one. Throws
    // std::runtime_error when the default policy cannot be read, the bus does
    // not start and print its address within ten seconds or the authority
    // does not start.
    explicit PrivateSystemBus(const std::string& policyFile, Authority authority = Authority::kMockAllowingCameras);
    // Stops the bus (SIGTERM, then SIGKILL after five seconds), reaps it and
    // removes its directory.
    ~PrivateSystemBus();

    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // The address the bus printed, e.g. "unix:path=/tmp/ov-bus-XXXXXX/system_bus_socket,guid=…".
    const std::string& address() const { return address_; }
    // The generated configuration file, for diagnostics.
    const std::string& configFile() const { return configFile_; }
    // A directory, empty at first, that the bus reads activation files
    // ("NAME.service": Name=, Exec=) from when a call names a bus name that no
    // one owns: a file written there starts its program on the next such call.
    // The started program finds the bus in DBUS_STARTER_ADDRESS.
    std::string serviceDirectory() const { return directory_ + "/services"; }
    pid_t pid() const { return pid_; }
    // The mock authority; null with Authority::kNone.
    MockPolkitAuthority* polkit() const { return polkit_.get(); }

    // The policy file the daemon installs into the system bus's configuration.
    static std::string shippedPolicyFile();
    // polkit's policy file as Debian installs it (package polkitd).
    static std::string polkitPolicyFile();
    // The configuration text: the <policy> and <limit> elements of the system
    // bus's installed default configuration, with `listenAddress` and an
    // include of each of `otherPolicyFiles`, then of `policyFile`.
    // Host-specific parts (user switch, pid file, service helper, other
    // packages' policy directories) are left out. With `serviceDirectory`, the
    // bus also starts services on demand from the activation files found
    // there (run as the bus's own account).
    static std::string makeConfig(const std::string& systemConfText, const std::string& listenAddress,
                                  const std::string& policyFile, const std::string& serviceDirectory = {},
                                  const std::vector<std::string>& otherPolicyFiles = {});

private:
    // Starts dbus-daemon on the generated config and returns the address it prints.
    std::string start();
    std::string readAddress(int fd) const;
    void stop();

    std::string directory_;  // private directory holding the socket and the config
    std::string configFile_;  // generated configuration
    std::string address_;  // address printed by the bus
    pid_t pid_ = -1;  // the dbus-daemon process, -1 once reaped
    std::unique_ptr<MockPolkitAuthority> polkit_;
};

}  // namespace ovtest
