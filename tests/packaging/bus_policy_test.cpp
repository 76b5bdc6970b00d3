// The shipped D-Bus policy on a private bus with the system bus's default
// policy: who may own the daemon's name, what other accounts may call, and
// that the daemon's unicast signals reach a client of another account. Runs as
// root, with clients as real accounts through setpriv.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "child_process.h"
#include "framework/bus_interface/bus_names.h"
#include "private_system_bus.h"

namespace {

using namespace std::chrono_literals;
using ovtest::ChildProcess;

std::string str(std::string_view view)
{
    return std::string(view);
}

// The accounts a client may run as.
enum class Account { Root, Nobody, Daemon };

const char* nameOf(Account account)
{
    switch (account) {
    case Account::Root:
        return "root";
    case Account::Nobody:
        return "nobody";
    case Account::Daemon:
        return "daemon";
    }
    return "?";
}

// argv run as `account`, with its standard error on the same pipe as its
// output (dbus-send reports refusals there).
std::vector<std::string> runAs(Account account, const std::vector<std::string>& argv)
{
    std::vector<std::string> merged = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    merged.insert(merged.end(), argv.begin(), argv.end());
    switch (account) {
    case Account::Root:
        return merged;
    case Account::Nobody:
        return ChildProcess::asAccount(65534, 65534, merged);
    case Account::Daemon:
        return ChildProcess::asAccount(1, 1, merged);
    }
    return merged;
}

std::pair<int, std::string> run(Account account, const std::vector<std::string>& argv)
{
    return ChildProcess(runAs(account, argv)).finish();
}

// dbus-send on the private bus: a method call with reply, or with the
// no-reply flag when `expectReply` is false.
std::vector<std::string> dbusSend(const std::string& address, const std::string& destination, const std::string& path,
                                  const std::string& interfaceAndMember, std::vector<std::string> args = {},
                                  bool expectReply = true)
{
    std::vector<std::string> argv = {"dbus-send", "--bus=" + address, "--dest=" + destination};
    // Without --print-reply, dbus-send sends the call with the no-reply flag.
    argv.push_back(expectReply ? "--print-reply" : "--type=method_call");
    argv.push_back(path);
    argv.push_back(interfaceAndMember);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

const std::string kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// Root's stand-in for the daemon: owns the name and serves GetVersion and the
// no-reply AckFrameNotices on the service interface, plus a method of another
// interface that the policy must keep other accounts from.
class StandInDaemon {
public:
    explicit StandInDaemon(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address))
    {
        connection_->requestName(str(ov::bus::kBusName));
        object_ = sdbus::createObject(*connection_, str(ov::bus::kObjectPath));
        object_->registerMethod(str(ov::bus::methods::kGetVersion))
            .onInterface(str(ov::bus::kServiceInterface))
            .implementedAs([] { return std::string("policy-test"); });
        object_->registerMethod(str(ov::bus::methods::kAckFrameNotices))
            .onInterface(str(ov::bus::kServiceInterface))
            .withNoReply()
            .implementedAs([this](uint64_t received) { acknowledged_ = received; });
        object_->registerMethod("Secret").onInterface("com.orvel.Private").implementedAs([] {
            return std::string("secret");
        });
        object_->registerSignal(str(ov::bus::signals::kHardButtonPressed))
            .onInterface(str(ov::bus::kClientInterface))
            .withParameters<std::string>();
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~StandInDaemon()
    {
        connection_->leaveEventLoop();
        object_.reset();
    }

    void sendHardButtonPressed(const std::string& destination, const std::string& deviceId)
    {
        auto signal = object_->createSignal(str(ov::bus::kClientInterface), str(ov::bus::signals::kHardButtonPressed));
        signal << deviceId;
        signal.setDestination(destination);
        object_->emitSignal(signal);
    }

    bool waitForAcknowledged(uint64_t value, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (acknowledged_.load() != value) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::atomic<uint64_t> acknowledged_{0};  // written on the connection's event-loop thread
};

class BusPolicyTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the bus policy is checked against other accounts";
        bus_ = std::make_unique<ovtest::PrivateSystemBus>();
    }

    const std::string& address() const { return bus_->address(); }

    std::unique_ptr<ovtest::PrivateSystemBus> bus_;
};

TEST_F(BusPolicyTest, OnlyRootMayOwnTheName)
{
    const struct {
        Account account;
        bool mayOwn;
    } cases[] = {{Account::Root, true}, {Account::Nobody, false}, {Account::Daemon, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(nameOf(c.account));
        // Flag 4: do not queue; the name is free, so an allowed request makes
        // this connection the primary owner (reply 1).
        const auto [status, output] = run(
            c.account, dbusSend(address(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.RequestName", {"string:" + str(ov::bus::kBusName), "uint32:4"}));
        if (c.mayOwn) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("uint32 1"), std::string::npos) << output;
        } else {
            EXPECT_NE(status, 0) << output;
            EXPECT_NE(output.find(kAccessDenied), std::string::npos) << output;
        }
    }
}

TEST_F(BusPolicyTest, EveryAccountMayCallTheServiceIntrospectAndPingButNothingElse)
{
    StandInDaemon daemon(address());
    const std::string name = str(ov::bus::kBusName);
    const std::string path = str(ov::bus::kObjectPath);
    const std::string getVersion = str(ov::bus::kServiceInterface) + "." + str(ov::bus::methods::kGetVersion);
    const struct {
        const char* what;
        Account account;
        std::string interfaceAndMember;
        std::string expected;  // text of the reply or of the error
    } cases[] = {
        {"service call", Account::Nobody, getVersion, "string \"policy-test\""},
        {"service call", Account::Daemon, getVersion, "string \"policy-test\""},
        {"service call", Account::Root, getVersion, "string \"policy-test\""},
        {"introspection", Account::Nobody, "org.freedesktop.DBus.Introspectable.Introspect",
         "<interface name=\"" + str(ov::bus::kServiceInterface) + "\">"},
        {"another interface of the daemon", Account::Nobody, "com.orvel.Private.Secret", kAccessDenied},
        {"properties", Account::Nobody, "org.freedesktop.DBus.Properties.GetAll", kAccessDenied},
        // A health check: anyone may ping the daemon (it answers without admission).
        {"ping", Account::Nobody, "org.freedesktop.DBus.Peer.Ping", "method return"},
        {"ping", Account::Daemon, "org.freedesktop.DBus.Peer.Ping", "method return"},
        {"peer, other than a ping", Account::Nobody, "org.freedesktop.DBus.Peer.GetMachineId", kAccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " as " + nameOf(c.account) + ": " + c.interfaceAndMember);
        std::vector<std::string> args;
        if (c.interfaceAndMember == "org.freedesktop.DBus.Properties.GetAll")
            args.push_back("string:" + str(ov::bus::kServiceInterface));
        const auto [status, output] = run(c.account, dbusSend(address(), name, path, c.interfaceAndMember, args));
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        EXPECT_EQ(status == 0, c.expected != kAccessDenied) << output;
    }
}

TEST_F(BusPolicyTest, ANoReplyCallOfAnotherAccountReachesTheDaemon)
{
    StandInDaemon daemon(address());
    const auto [status, output] =
        run(Account::Nobody, dbusSend(address(), str(ov::bus::kBusName), str(ov::bus::kObjectPath),
                                      str(ov::bus::kServiceInterface) + "." + str(ov::bus::methods::kAckFrameNotices),
                                      {"uint64:42"}, false));
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(daemon.waitForAcknowledged(42, 5s)) << "a denied no-reply call fails silently";
}

TEST_F(BusPolicyTest, AUnicastSignalReachesOnlyItsClientOfAnotherAccount)
{
    StandInDaemon daemon(address());
    // Two clients of the same account watch the daemon's signals; each signal
    // is addressed to one of them. Signals of one sender arrive in the order
    // sent, so the second client's first signal must be its own.
    ChildProcess addressee(runAs(Account::Nobody, {OV_SIGNAL_LISTENER, address(), "10000"}));
    ChildProcess bystander(runAs(Account::Nobody, {OV_SIGNAL_LISTENER, address(), "10000"}));
    const std::optional<std::string> addresseeName = addressee.readLine(10s);
    const std::optional<std::string> bystanderName = bystander.readLine(10s);
    ASSERT_TRUE(addresseeName && addresseeName->starts_with(":")) << addresseeName.value_or("(nothing)");
    ASSERT_TRUE(bystanderName && bystanderName->starts_with(":")) << bystanderName.value_or("(nothing)");

    daemon.sendHardButtonPressed(*addresseeName, "dev-1");
    const auto [status, output] = addressee.finish();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, str(ov::bus::signals::kHardButtonPressed) + " dev-1\n");

    daemon.sendHardButtonPressed(*bystanderName, "dev-2");
    const auto [bystanderStatus, bystanderOutput] = bystander.finish();
    EXPECT_EQ(bystanderStatus, 0) << bystanderOutput;
    EXPECT_EQ(bystanderOutput, str(ov::bus::signals::kHardButtonPressed) + " dev-2\n");
}

// Every signal of the client interface a connection receives, as "sender-uid argument".
class ClientInterfaceRecorder {
public:
    explicit ClientInterfaceRecorder(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address))
    {
        slot_ = connection_->addMatch("type='signal',interface='" + str(ov::bus::kClientInterface) + "'",
                                      [this](sdbus::Message& message) {
                                          std::string argument;
                                          message >> argument;
                                          std::lock_guard<std::mutex> lock(mutex_);
                                          received_.push_back(argument);
                                      });
        connection_->enterEventLoopAsync();
    }
    ~ClientInterfaceRecorder()
    {
        connection_->leaveEventLoop();
        slot_.reset();
    }

    std::string uniqueName() const { return connection_->getUniqueName(); }
    std::vector<std::string> received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    sdbus::Slot slot_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;  // guarded by mutex_
};

TEST_F(BusPolicyTest, OnlyRootMaySendOnTheClientInterface)
{
    // Another account could otherwise make a client believe the daemon told
    // it of a camera, a still or a button press. Each sender's unicast signal
    // goes first; the daemon's own, sent after it, marks the end.
    StandInDaemon daemon(address());
    const struct {
        Account account;
        bool delivered;
    } cases[] = {{Account::Nobody, false}, {Account::Daemon, false}, {Account::Root, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(nameOf(c.account));
        ClientInterfaceRecorder client(address());
        const std::string forged = std::string("forged-by-") + nameOf(c.account);
        const auto [status, output] = run(
            c.account, {"gdbus", "emit", "--address", address(), "--object-path", str(ov::bus::kObjectPath), "--signal",
                        str(ov::bus::kClientInterface) + "." + str(ov::bus::signals::kHardButtonPressed), "--dest",
                        client.uniqueName(), "'" + forged + "'"});
        EXPECT_EQ(status, 0) << output;
        daemon.sendHardButtonPressed(client.uniqueName(), "daemon");
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (client.received().empty() || client.received().back() != "daemon") {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon's own signal did not arrive";
            std::this_thread::sleep_for(5ms);
        }
        const std::vector<std::string> expected =
            c.delivered ? std::vector<std::string>{forged, "daemon"} : std::vector<std::string>{"daemon"};
        EXPECT_EQ(client.received(), expected);
    }
}

// The generated configuration keeps the installed default policy and nothing
// host-specific, and includes the policy under test last.
TEST(PrivateSystemBusConfigTest, KeepsPoliciesAndLimitsOnly)
{
    const std::string systemConf = R"(<busconfig>
  <type>system</type>
  <user>messagebus</user>
  <fork/>
  <pidfile>/run/dbus/pid</pidfile>
  <!-- <policy context="default"><allow own="*"/></policy> -->
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <policy context="default">
    <deny own="*"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus"/>
  </policy>
  <limit name="max_replies_per_connection">128</limit>
  <policyholder/>
  <includedir>system.d</includedir>
  <include ignore_missing="yes">/etc/dbus-1/system-local.conf</include>
</busconfig>)";
    const std::string config =
        ovtest::PrivateSystemBus::makeConfig(systemConf, "unix:path=/tmp/x/socket", "/src/policy.conf");
    for (const char* kept :
         {"<type>system</type>", "<auth>EXTERNAL</auth>", "<listen>unix:path=/tmp/x/socket</listen>",
          "<deny own=\"*\"/>", "<policy user=\"root\">", "<limit name=\"max_replies_per_connection\">128</limit>"})
        EXPECT_NE(config.find(kept), std::string::npos) << kept << "\n" << config;
    for (const char* dropped : {"messagebus", "<fork/>", "pidfile", "/run/dbus", "allow own=\"*\"", "policyholder",
                                "includedir", "system-local"})
        EXPECT_EQ(config.find(dropped), std::string::npos) << dropped << "\n" << config;
    EXPECT_LT(config.find("<limit"), config.find("<include>/src/policy.conf</include>"));
    EXPECT_EQ(config.find("<include>/src/policy.conf</include>\n</busconfig>"),
              config.size() - std::string("<include>/src/policy.conf</include>\n</busconfig>\n").size());
}

}  // namespace
