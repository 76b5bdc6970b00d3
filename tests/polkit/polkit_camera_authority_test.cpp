// PolkitCameraAuthority over a private system bus: against the tests' mock
// of polkit's authority (allowing, refusing, hanging, gone), and against
// polkit's own daemon with the shipped action file and a local rule, which
// resolves the subject through the bus to the caller's account.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "app/process/device_daemon/dbus/bus_connection.h"
#include "app/process/device_daemon/dbus/polkit_camera_authority.h"
#include "child_process.h"
#include "framework/bus_interface/bus_names.h"
#include "installed_programs.h"
#include "mock_polkit_authority.h"
#include "platform/event_loop_thread.h"
#include "private_system_bus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using device_daemon::BusConnection;
using device_daemon::BusPeer;
using device_daemon::CameraAuthority;
using device_daemon::PolkitCameraAuthority;
using ovtest::ChildProcess;
using ovtest::MockPolkitAuthority;
using ovtest::PrivateSystemBus;

// A time limit short enough for the tests that wait it out.
constexpr auto kTimeLimit = 600ms;

// The daemon's side: a bus connection on a loop thread of its own and the
// authority attached to it, as the endpoint attaches it.
class DaemonSide {
public:
    explicit DaemonSide(std::chrono::milliseconds timeLimit) : authority_(timeLimit)
    {
        loop_.loop().postAndWait([&] {
            bus_ = std::make_unique<BusConnection>(loop_.loop());
            authority_.attach(*bus_);
        });
    }
    ~DaemonSide()
    {
        loop_.loop().postAndWait([&] {
            authority_.detach();
            bus_.reset();
        });
    }
    PolkitCameraAuthority& authority() { return authority_; }
    void detach()
    {
        loop_.loop().postAndWait([&] { authority_.detach(); });
    }

private:
    PolkitCameraAuthority authority_;
    ov::platform::EventLoopThread loop_;
    std::unique_ptr<BusConnection> bus_;
};

// A connection of this process that stands for a client: its unique name is
// the subject.
BusPeer clientPeer(sdbus::IConnection& connection, uid_t uid)
{
    return BusPeer{connection.getUniqueName(), getpid(), uid, uid, {}};
}

// Waits until `done()` holds, polling; false after `timeout`.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class PolkitCameraAuthorityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            return;
        }
        bus_ = new PrivateSystemBus();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override
    {
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root (the bus runs polkit's mock as polkit's account)";
        }
        client_ = sdbus::createSystemBusConnection();
    }
    void TearDown() override
    {
        if (bus_ != nullptr && !polkit().running()) {
            polkit().start();
        }
    }

    static MockPolkitAuthority& polkit() { return *bus_->polkit(); }

    static inline PrivateSystemBus* bus_ = nullptr;
    std::unique_ptr<sdbus::IConnection> client_;
};

// What polkit's state makes of a check, and how soon.
TEST_F(PolkitCameraAuthorityTest, DecidesByPolkitsAnswerAndRefusesEveryDoubt)
{
    enum class Polkit { kAllowing, kRefusing, kGone, kHanging };
    struct Case {
        const char* name;
        Polkit polkit;
        bool allowed;
        const char* reason;  // the start of the refusal's reason
        bool waitsOutTheLimit;
    };
    const Case cases[] = {
        {"allowing", Polkit::kAllowing, true, "", false},
        {"refusing", Polkit::kRefusing, false, "polkit denies it", false},
        {"not on the bus", Polkit::kGone, false, "polkit cannot be asked: org.freedesktop.DBus.Error.ServiceUnknown",
         false},
        {"never answering", Polkit::kHanging, false, "polkit gave no answer within 600 ms", true},
    };
    DaemonSide daemon(kTimeLimit);
    const BusPeer peer = clientPeer(*client_, 65534);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<MockPolkitAuthority::ScopedDenial> denial;
        switch (c.polkit) {
        case Polkit::kAllowing:
            break;
        case Polkit::kRefusing:
            denial.emplace(polkit());
            break;
        case Polkit::kGone:
            polkit().stop();
            break;
        case Polkit::kHanging:
            polkit().setHanging(true);
            break;
        }
        const auto started = Clock::now();
        const CameraAuthority::Decision decision = daemon.authority().mayUseCamera(peer);
        const auto took = Clock::now() - started;

        EXPECT_EQ(decision.allowed, c.allowed);
        EXPECT_EQ(decision.reason.rfind(c.reason, 0), 0u) << decision.reason;
        if (c.allowed) {
            EXPECT_EQ(decision.reason, "");
        }
        if (c.waitsOutTheLimit) {
            EXPECT_GE(took, kTimeLimit);
            // The check nobody waits for is called off, under its own id.
            const std::vector<std::string> checks = polkit().callLog("CheckAuthorization");
            ASSERT_FALSE(checks.empty());
            const std::string id = checks.back().substr(checks.back().rfind(' ') + 1);
            EXPECT_TRUE(waitUntil(
                [&] {
                    const std::vector<std::string> cancels = polkit().callLog("CancelCheckAuthorization");
                    return !cancels.empty() && cancels.back() == id;
                },
                5s))
                << "no CancelCheckAuthorization " << id;
            polkit().setHanging(false);
        } else {
            EXPECT_LT(took, kTimeLimit / 2);
        }
        if (c.polkit == Polkit::kGone) {
            polkit().start();
        }
    }
}

// The question polkit gets: the camera action, about the connection's unique
// name as a system-bus-name subject (polkit resolves it through the bus),
// letting polkit ask an authentication agent, with a cancellation id of its own.
TEST_F(PolkitCameraAuthorityTest, AsksAboutTheConnectionsBusName)
{
    DaemonSide daemon(kTimeLimit);
    const BusPeer peer = clientPeer(*client_, 65534);
    const std::size_t before = polkit().callLog("CheckAuthorization").size();
    ASSERT_TRUE(daemon.authority().mayUseCamera(peer).allowed);
    ASSERT_TRUE(daemon.authority().mayUseCamera(peer).allowed);

    const std::vector<std::string> checks = polkit().callLog("CheckAuthorization");
    ASSERT_EQ(checks.size(), before + 2);
    for (std::size_t i = before; i < checks.size(); ++i) {
        const std::string& check = checks[i];
        EXPECT_NE(check.find("dbus.String('system-bus-name'), dbus.Dictionary({dbus.String('name'): dbus.String('" +
                             peer.uniqueName + "', variant_level=1)}"),
                  std::string::npos)
            << check;
        EXPECT_NE(check.find(" \"com.orvel.device-helper.use-camera\" {} 1 \""), std::string::npos) << check;
    }
    EXPECT_NE(checks[before].substr(checks[before].rfind(' ')),
              checks[before + 1].substr(checks[before + 1].rfind(' ')))
        << "two checks with one cancellation id";
}

// Detached (the daemon leaves the bus), waiting checks are refused at once,
// and so is every later one; unattached, nothing is asked.
TEST_F(PolkitCameraAuthorityTest, DetachRefusesWaitingAndLaterChecks)
{
    PolkitCameraAuthority unattached(kTimeLimit);
    const BusPeer peer = clientPeer(*client_, 65534);
    const CameraAuthority::Decision never = unattached.mayUseCamera(peer);
    EXPECT_FALSE(never.allowed);
    EXPECT_EQ(never.reason, "polkit cannot be asked: the daemon is not on the bus");

    DaemonSide daemon(20s);
    const std::size_t before = polkit().callLog("CheckAuthorization").size();
    polkit().setHanging(true);
    auto waiting = std::async(std::launch::async, [&] { return daemon.authority().mayUseCamera(peer); });
    ASSERT_TRUE(waitUntil([&] { return polkit().callLog("CheckAuthorization").size() == before + 1; }, 10s));
    const auto detached = Clock::now();
    daemon.detach();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "a waiting check outlived the detach";
    const CameraAuthority::Decision refused = waiting.get();
    EXPECT_LT(Clock::now() - detached, 2s);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.reason, "the daemon is leaving the bus");
    EXPECT_EQ(daemon.authority().mayUseCamera(peer).reason, "polkit cannot be asked: the daemon is not on the bus");
    polkit().setHanging(false);
}

// One user's checks that polkit keeps waiting hold at most
// kMaxChecksPerUser threads: one more is refused at once, another user's
// check still goes out, and the waiting ones get polkit's answer once it comes.
TEST_F(PolkitCameraAuthorityTest, BoundsTheChecksOneUserKeepsWaiting)
{
    DaemonSide daemon(20s);
    const BusPeer peer = clientPeer(*client_, 65534);
    BusPeer otherUser = peer;
    otherUser.uid = 1000;
    const std::size_t before = polkit().callLog("CheckAuthorization").size();
    polkit().setHanging(true);

    std::vector<std::future<CameraAuthority::Decision>> waiting;
    for (std::size_t i = 0; i < PolkitCameraAuthority::kMaxChecksPerUser; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] { return daemon.authority().mayUseCamera(peer); }));
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return polkit().callLog("CheckAuthorization").size() == before + PolkitCameraAuthority::kMaxChecksPerUser;
        },
        10s));

    const auto started = Clock::now();
    const CameraAuthority::Decision oneMore = daemon.authority().mayUseCamera(peer);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_FALSE(oneMore.allowed);
    EXPECT_EQ(oneMore.reason, "this user has 4 authorization checks waiting already");

    waiting.push_back(std::async(std::launch::async, [&] { return daemon.authority().mayUseCamera(otherUser); }));
    EXPECT_TRUE(waitUntil(
        [&] {
            return polkit().callLog("CheckAuthorization").size() ==
                   before + PolkitCameraAuthority::kMaxChecksPerUser + 1;
        },
        10s))
        << "another user's check did not go out";

    polkit().setHanging(false);  // answers every waiting check: allowed
    for (auto& check : waiting) {
        ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(check.get().allowed);
    }
    EXPECT_TRUE(daemon.authority().mayUseCamera(peer).allowed) << "the bound was not given back";
}

// polkit's own daemon, with the shipped action file and a local rule that
// gives the action to account 65534, in a mount namespace of its own (the
// host's polkit directories stay as they are). It resolves the subject to the
// account behind the bus name: 65534 gets the camera by the rule; account 1,
// in no session, needs an administrator's authentication (allow_any) and, with
// no agent to give it, is refused.
class RealPolkitTest : public ::testing::Test {
protected:
    static constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root (polkitd, other accounts)";
        }
        ASSERT_EQ(access(kPolkitd, X_OK), 0) << kPolkitd << " missing: install polkitd (scripts/install-deps)";
        bus_ = std::make_unique<PrivateSystemBus>(PrivateSystemBus::shippedPolicyFile(),
                                                  PrivateSystemBus::Authority::kNone);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);

        char pattern[] = "/tmp/ov-polkit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        namespace fs = std::filesystem;
        fs::create_directories(directory_ / "actions");
        fs::create_directories(directory_ / "rules");
        fs::copy_file(OV_POLKIT_ACTION_FILE, directory_ / "actions" / "com.orvel.device-helper.policy");
        std::ofstream(directory_ / "rules" / "50-camera-test.rules")
            << "polkit.addRule(function(action, subject) {\n"
               "    if (action.id == \"com.orvel.device-helper.use-camera\" && subject.user == \"nobody\")\n"
               "        return polkit.Result.YES;\n"
               "});\n";
        fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);

        const std::string mounts = "mount --bind " + (directory_ / "actions").string() +
                                   " /usr/share/polkit-1/actions && mount --bind " + (directory_ / "rules").string() +
                                   " /etc/polkit-1/rules.d && exec " + kPolkitd + " 2>&1";
        polkitd_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", mounts});
        std::string output;
        bool serving = false;
        const auto deadline = Clock::now() + 20s;
        while (!serving && Clock::now() < deadline) {
            const std::optional<std::string> line = polkitd_->readLine(20s);
            if (!line) {
                break;
            }
            output += *line + "\n";
            serving = line->find("Acquired the name org.freedesktop.PolicyKit1") != std::string::npos;
        }
        ASSERT_TRUE(serving) << "polkitd did not serve:\n" << output;

        installed_ = std::make_unique<ovtest::InstalledPrograms>();
        clientProgram_ = installed_->install(OV_BUS_TEST_CLIENT);
    }

    void TearDown() override
    {
        clients_.clear();
        polkitd_.reset();
        installed_.reset();
        bus_.reset();
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

    // A bus connection of account `uid` (a client process that holds it).
    BusPeer connectionOf(uid_t uid)
    {
        clients_.push_back(std::make_unique<ChildProcess>(ChildProcess::asAccount(uid, uid, {clientProgram_, "stdin"}),
                                                          std::vector<std::string>{"LD_PRELOAD"},
                                                          std::vector<std::string>{}, true));
        const std::optional<std::string> ready = clients_.back()->ask("ready", 10s);
        EXPECT_TRUE(ready && ready->rfind("ready :", 0) == 0) << ready.value_or("(nothing)");
        return BusPeer{ready ? ready->substr(6) : std::string(), clients_.back()->pid(), uid, uid, {}};
    }

    std::unique_ptr<PrivateSystemBus> bus_;
    std::filesystem::path directory_;
    std::unique_ptr<ChildProcess> polkitd_;
    std::unique_ptr<ovtest::InstalledPrograms> installed_;
    std::string clientProgram_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
};

TEST_F(RealPolkitTest, ResolvesTheSubjectToTheCallersAccount)
{
    struct Case {
        uid_t uid;
        bool allowed;
        const char* reason;
    };
    DaemonSide daemon(10s);
    for (const Case& c :
         {Case{65534, true, ""}, Case{1, false, "polkit asks for authentication, and none succeeded"}}) {
        SCOPED_TRACE("uid " + std::to_string(c.uid));
        const BusPeer peer = connectionOf(c.uid);
        const CameraAuthority::Decision decision = daemon.authority().mayUseCamera(peer);
        EXPECT_EQ(decision.allowed, c.allowed);
        EXPECT_EQ(decision.reason, c.reason);
    }
    // A name nobody owns is no caller at all.
    const CameraAuthority::Decision gone = daemon.authority().mayUseCamera(BusPeer{":1.9999", 1, 65534, 65534, {}});
    EXPECT_FALSE(gone.allowed);
    EXPECT_EQ(gone.reason.rfind("polkit cannot be asked: ", 0), 0u) << gone.reason;
}

}  // namespace
