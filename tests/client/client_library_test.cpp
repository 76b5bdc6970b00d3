// The client library in an application (client_probe) against the daemon's
// executable on a private system bus, with the emulated camera: frame
// notices over a long stream, the daemon killed under a stream and started
// again, the bus lost under a stream, and client messages forged by another
// account.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "daemon_test.h"
#include "installed_programs.h"
#include "private_system_bus.h"

namespace {

using namespace std::chrono_literals;
using daemon_test::DaemonProcess;
using daemon_test::field;
using ovtest::ChildProcess;

const std::vector<std::string> kEmulatorVariables = {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"};

std::uint64_t number(const std::string& line, const std::string& key)
{
    return std::strtoull(field(line, key).c_str(), nullptr, 10);
}

// A private bus of the test's own (to kill, or with another policy), run
// without the emulator's preload as the suite's bus is.
std::unique_ptr<ovtest::PrivateSystemBus> ownBus(const std::string& policyFile = {})
{
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string saved = preload != nullptr ? preload : "";
    ::unsetenv("LD_PRELOAD");
    auto bus = policyFile.empty() ? std::make_unique<ovtest::PrivateSystemBus>()
                                  : std::make_unique<ovtest::PrivateSystemBus>(policyFile);
    if (!saved.empty()) {
        ::setenv("LD_PRELOAD", saved.c_str(), 1);
    }
    return bus;
}

// Waits until the daemon owns its name on the bus at `address`.
bool waitForDaemonName(const std::string& address, std::chrono::milliseconds timeout)
{
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    return ovtest::waitUntil(
        [&] {
            bool owned = false;
            bus->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string("com.orvel.device-helper"))
                .storeResultsTo(owned);
            return owned;
        },
        timeout, 20ms);
}

// Reads the program's lines into `seen` until one starts with `prefix`;
// that line, or nothing on timeout.
std::optional<std::string> readUntil(ChildProcess& program, const std::string& prefix,
                                     std::chrono::milliseconds timeout, std::vector<std::string>& seen)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::optional<std::string> line = program.readLine(left);
        if (!line) {
            return std::nullopt;
        }
        seen.push_back(*line);
        if (line->rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return std::nullopt;
}

class ClientLibraryTest : public daemon_test::DaemonTest {
protected:
    static void SetUpTestSuite()
    {
        DaemonTest::SetUpTestSuite();
        if (::geteuid() == 0) {
            installed_ = new ovtest::InstalledPrograms();
            probe_ = installed_->install(OV_CLIENT_PROBE);
            forger_ = installed_->install(OV_MESSAGE_FORGER);
        }
    }
    static void TearDownTestSuite()
    {
        delete installed_;
        installed_ = nullptr;
        DaemonTest::TearDownTestSuite();
    }

    // The probe with `args`, without the emulator's variables (as an
    // installed application runs), plus `set`.
    std::unique_ptr<ChildProcess> probe(std::vector<std::string> args, const std::vector<std::string>& set = {})
    {
        args.insert(args.begin(), probe_);
        return std::make_unique<ChildProcess>(args, kEmulatorVariables, set, true);
    }

    DaemonProcess& servingDaemon()
    {
        DaemonProcess& daemon = startDaemon();
        EXPECT_TRUE(waitUntilServing(client(), 20s)) << daemon.mainLog();
        return daemon;
    }
    // The daemon on a bus of the test's own, once it owns its name there.
    DaemonProcess& servingDaemonOn(const ovtest::PrivateSystemBus& bus)
    {
        DaemonProcess::Options options;
        options.set.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus.address());
        DaemonProcess& daemon = startDaemon(options);
        EXPECT_TRUE(waitForDaemonName(bus.address(), 20s)) << daemon.mainLog();
        return daemon;
    }

    static ovtest::InstalledPrograms* installed_;
    static std::string probe_;
    static std::string forger_;
};

ovtest::InstalledPrograms* ClientLibraryTest::installed_ = nullptr;
std::string ClientLibraryTest::probe_;
std::string ClientLibraryTest::forger_;

// The frame notices' window is 64 unacknowledged notices: 150 frames need
// the library's acknowledgements, and every decoded frame's timestamp comes
// from its notice.
TEST_F(ClientLibraryTest, NoticesKeepPaceWithFramesPastTheWindowAndTimestampsRise)
{
    addCamera();
    servingDaemon();
    std::unique_ptr<ChildProcess> p = probe({"notices", "150"});
    const std::optional<std::string> line = p->readLineStartingWith("notices ", 60s);
    ASSERT_TRUE(line);
    EXPECT_EQ(number(*line, "frames="), 150u) << *line;
    EXPECT_GE(number(*line, "notices="), 150u) << *line;
    EXPECT_LE(number(*line, "notices="), 160u) << *line;
    // Only a frame that came before the first notice has no time.
    EXPECT_LE(number(*line, "zero="), 2u) << *line;
    EXPECT_EQ(number(*line, "decreases="), 0u) << *line;
    // 150 frames at the camera's 30 frames per second.
    EXPECT_GE(number(*line, "last=") - number(*line, "first="), 4000u) << *line;
    EXPECT_EQ(p->finish().first, 0);
}

// A daemon that dies ends the stream as daemon gone; the application goes
// on, and the same client object opens and streams the camera again from
// the daemon that is started next, whose notices it acknowledges afresh.
TEST_F(ClientLibraryTest, ADaemonKilledMidStreamEndsTheStreamAsDaemonGoneAndTheSameClientStreamsAgain)
{
    const ovtest::CameraHandle camera = addCamera();
    DaemonProcess& first = servingDaemon();
    std::unique_ptr<ChildProcess> p = probe({"restart", "100"});
    const std::optional<std::string> streaming = p->readLineStartingWith("streaming ", 30s);
    ASSERT_TRUE(streaming) << first.mainLog();
    ASSERT_GE(number(*streaming, "notices="), 24u) << *streaming;
    first.signal(SIGKILL);
    ASSERT_TRUE(first.waitExit(10s));
    EXPECT_EQ(p->readLine(10s), "ended daemon-gone");

    // The emulated camera does not survive a process killed while it
    // streams: it is plugged in again, as the open watchdog's test does.
    vcam().remove(camera.name);
    addCamera();
    servingDaemon();
    p->writeLine("again");
    std::vector<std::string> seen;
    const std::optional<std::string> line = readUntil(*p, "notices ", 60s, seen);
    ASSERT_TRUE(line) << ::testing::PrintToString(seen);
    EXPECT_EQ(number(*line, "frames="), 100u) << *line;
    EXPECT_GE(number(*line, "notices="), 100u) << *line;
    EXPECT_EQ(field(*line, "state="), "streaming") << *line;
    EXPECT_EQ(p->finish().first, 0);
}

// A daemon that stops in order takes its channel away just before it leaves
// the bus, so the stream ends as either; the application goes on, and its
// next call finds no daemon.
TEST_F(ClientLibraryTest, ADaemonStoppedInOrderEndsTheStreamAndTheNextCallFindsNoDaemon)
{
    addCamera();
    DaemonProcess& daemon = servingDaemon();
    std::unique_ptr<ChildProcess> p = probe({"bus-lost"});
    ASSERT_TRUE(p->readLineStartingWith("streaming", 20s)) << daemon.mainLog();
    expectOrderlyStop(daemon, SIGTERM, 20s);
    const std::optional<std::string> ended = p->readLine(10s);
    EXPECT_TRUE(ended == "ended daemon-gone" || ended == "ended camera-gone") << ended.value_or("(nothing)");
    const std::optional<std::string> after = p->readLine(20s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->rfind("after daemon not running: ", 0), 0u) << *after;
    EXPECT_EQ(p->finish().first, 0);
}

// The bus goes under a stream: the stream ends, every later call fails as
// a lost bus, and the application ends as it chooses, not by an abort.
TEST_F(ClientLibraryTest, ALostBusEndsTheStreamAndLaterCallsWithoutEndingTheApplication)
{
    std::unique_ptr<ovtest::PrivateSystemBus> bus = ownBus();
    const std::string onBus = "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address();
    addCamera();
    DaemonProcess& daemon = servingDaemonOn(*bus);

    std::unique_ptr<ChildProcess> p = probe({"bus-lost"}, {onBus});
    ASSERT_TRUE(p->readLineStartingWith("streaming", 20s)) << daemon.mainLog();
    ASSERT_EQ(::kill(bus->pid(), SIGKILL), 0);
    EXPECT_EQ(p->readLine(10s), "ended daemon-gone");
    const std::optional<std::string> after = p->readLine(10s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->rfind("after bus unavailable: lost the connection to the system bus", 0), 0u) << *after;
    EXPECT_EQ(p->finish().first, 0);
    EXPECT_TRUE(daemon.waitExit(20s)) << "the daemon outlived its bus";
}

// Another account sends the client signals as if from the daemon, and
// NameOwnerChanged signals as if from the bus. The shipped policy may keep
// it from sending them at all; this bus lets it, to show that the library
// takes client messages from the daemon's unique name alone and owner
// changes from the bus alone.
TEST_F(ClientLibraryTest, ClientMessagesForgedByAnotherAccountAreIgnored)
{
    std::ifstream shipped(ovtest::PrivateSystemBus::shippedPolicyFile());
    std::stringstream text;
    text << shipped.rdbuf();
    std::string policy = text.str();
    const std::size_t end = policy.rfind("</busconfig>");
    ASSERT_NE(end, std::string::npos);
    policy.insert(end, R"(  <policy context="mandatory">
    <allow send_interface="com.orvel.DeviceHelperClient" send_type="signal"/>
    <allow send_interface="org.freedesktop.DBus" send_type="signal"/>
  </policy>
)");
    const std::string policyFile = directory().string() + "/forgery-policy.conf";
    std::ofstream(policyFile) << policy;
    std::unique_ptr<ovtest::PrivateSystemBus> bus = ownBus(policyFile);
    const std::string onBus = "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address();

    addCamera();
    DaemonProcess& daemon = servingDaemonOn(*bus);
    std::unique_ptr<ChildProcess> p = probe({"listen"}, {onBus});
    std::vector<std::string> seen;
    const std::optional<std::string> listening = readUntil(*p, "listening ", 20s, seen);
    ASSERT_TRUE(listening) << daemon.mainLog();
    const std::string victim = listening->substr(std::string("listening ").size());

    p->writeLine("state");
    const std::optional<std::string> before = readUntil(*p, "state ", 5s, seen);
    ASSERT_TRUE(before);
    ChildProcess forger(ChildProcess::asAccount(65534, 65534, {forger_, victim}), kEmulatorVariables, {onBus});
    EXPECT_EQ(forger.readLine(10s), "forged 208");
    EXPECT_EQ(forger.finish().first, 0);

    // The real daemon's message comes after every forged one.
    ovtest::CameraSpec second;
    second.serial = "VCAM0002";
    addCamera(second);
    ASSERT_TRUE(readUntil(*p, "hotplug added 04fc:5a01:VCAM0002", 20s, seen));
    // And the stream's notices are the daemon's, acknowledged as they came:
    // 100 frames later they still keep pace.
    std::optional<std::string> after;
    ASSERT_TRUE(ovtest::waitUntil(
        [&] {
            p->writeLine("state");
            after = readUntil(*p, "state ", 5s, seen);
            return after && number(*after, "frames=") >= number(*before, "frames=") + 100;
        },
        30s, 100ms));
    EXPECT_EQ(after->rfind("state streaming ", 0), 0u) << *after;
    const std::uint64_t frames = number(*after, "frames=") - number(*before, "frames=");
    const std::uint64_t notices = number(*after, "notices=") - number(*before, "notices=");
    EXPECT_GE(notices + 10, frames) << *before << " / " << *after;
    EXPECT_LE(notices, frames + 10) << *before << " / " << *after;

    for (const std::string& line : seen) {
        EXPECT_EQ(line.find("FORGED"), std::string::npos) << line;
        EXPECT_NE(line.rfind("still ", 0), 0u) << line;
        EXPECT_NE(line.rfind("button ", 0), 0u) << line;
    }
    p->closeInput();
    EXPECT_EQ(p->finish().first, 0);
}

}  // namespace
