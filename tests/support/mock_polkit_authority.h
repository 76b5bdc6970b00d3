#pragma once

// polkit's authority for tests: python3-dbusmock's polkitd template (with the
// additions of mock_polkit_authority.py), run with Debian's /usr/bin/python3
// on a private system bus as polkit's own account (the bus policy lets only
// that account own org.freedesktop.PolicyKit1). It answers CheckAuthorization
// by the action alone: the actions allowed now are allowed, every other one is
// refused, whoever the subject is. Every call it gets goes to its call log.
//
// A PrivateSystemBus runs one by default, allowing the daemon's camera action
// (PrivateSystemBus::polkit()); a test that changes it sets it back (the
// ScopedDenial below does so on every path).
//
// Thread rules: one thread constructs, drives and destroys it; callLog() from
// any thread. Its one bus connection is made at construction and kept (in a
// test under the camera emulator, ThreadSanitizer does not see descriptors
// close, so descriptors made and closed while a daemon runs would look like
// races with the daemon's own).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace ovtest {

class MockPolkitAuthority {
public:
    // Starts the authority on the bus at `busAddress` with `allowed` allowed,
    // and waits until it owns its name. Its template and call log go into
    // `directory`, which polkit's account must be able to enter. Throws
    // std::runtime_error when the authority does not serve within 20 s.
    MockPolkitAuthority(std::string busAddress, std::vector<std::string> allowed, const std::string& directory);
    // Stops it.
    ~MockPolkitAuthority();

    MockPolkitAuthority(const MockPolkitAuthority&) = delete;
    MockPolkitAuthority& operator=(const MockPolkitAuthority&) = delete;

    // SetAllowed: exactly these actions are allowed from now on. Throws
    // std::runtime_error when the authority does not answer.
    void setAllowed(const std::vector<std::string>& actions);
    // The actions allowed at start again.
    void allowDefaults() { setAllowed(defaults_); }
    // SimulateHang: while on, CheckAuthorization is never answered.
    void setHanging(bool hanging);

    // Ends the authority: the bus then has none (a call to it fails with
    // ServiceUnknown) until start().
    void stop();
    // Starts it again with the actions allowed at start.
    void start();
    bool running() const { return pid_ > 0; }

    // The lines of the call log for `method` ("CheckAuthorization"), each the
    // call's arguments as python-dbus writes them. The log starts afresh with
    // every start.
    std::vector<std::string> callLog(const std::string& method) const;

    // Refuses every action while it lives, then allows the defaults again.
    class ScopedDenial {
    public:
        explicit ScopedDenial(MockPolkitAuthority& authority) : authority_(authority) { authority_.setAllowed({}); }
        ~ScopedDenial() { authority_.allowDefaults(); }
        ScopedDenial(const ScopedDenial&) = delete;
        ScopedDenial& operator=(const ScopedDenial&) = delete;

    private:
        MockPolkitAuthority& authority_;
    };

    // The template file (mock_polkit_authority.py) in the source tree.
    static std::string templateFile();

private:
    void launch();
    void waitUntilServing();
    // Calls `method` of the mock interface with the arguments `append` writes.
    void callMock(const char* method, int (*append)(sd_bus_message*, const void*), const void* argument);
    bool nameHasOwner();

    struct BusCloser {
        void operator()(sd_bus* bus) const;
    };

    const std::string busAddress_;
    const std::vector<std::string> defaults_;
    std::string templateCopy_;  // readable by polkit's account
    std::string logFile_;
    pid_t pid_ = -1;  // the authority (setpriv, then python), -1 when stopped
    std::unique_ptr<sd_bus, BusCloser> bus_;  // to the bus, for the mock's methods
};

}  // namespace ovtest
