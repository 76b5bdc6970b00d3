// The bus glue on a private system bus: the endpoint serves on an event loop
// thread of this test (InProcessDaemon), clients are real bus connections (in this process, or
// client processes of other accounts), and a stand-in front records what
// reaches the front and steers how long calls take, whether they throw and
// which peers are rejected.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device_daemon/dbus/bus_client_proxy.h"
#include "app/process/device_daemon/dbus/bus_connection.h"
#include "app/process/device_daemon/dbus/bus_peer_registry.h"
#include "app/process/device_daemon/dbus/bus_send_ledger.h"
#include "bus_test_client.h"
#include "child_process.h"
#include "framework/bus_interface/bus_names.h"
#include "in_process_daemon.h"
#include "platform/event_loop.h"
#include "platform/system_log.h"
#include "private_system_bus.h"
#include "stand_in_front.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovtest::BusTestClient;
using ovtest::ChildProcess;
using ovtest::StandInFront;
namespace m = ov::bus::methods;
namespace fs = std::filesystem;

const std::string kNotAuthorized(ov::bus::kNotAuthorizedError);
const std::string kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class BusGlueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() == 0) {
            // The shipped policy, on a bus that holds at most 16 MiB of one
            // connection's messages not yet delivered (the system bus's
            // default: 128 MiB). Beyond that it stops reading from the sender:
            // a daemon that floods a client which has stopped reading then
            // stalls for every client within seconds, not minutes.
            policyDirectory_ = std::filesystem::temp_directory_path() / ("ov-bus-glue-" + std::to_string(getpid()));
            std::filesystem::create_directories(policyDirectory_);
            const std::string policy = (policyDirectory_ / "policy.conf").string();
            std::ofstream(policy)
                << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <include>"
                << ovtest::PrivateSystemBus::shippedPolicyFile()
                << "</include>\n"
                   "  <limit name=\"max_incoming_bytes\">"
                << kBusIncomingLimit << "</limit>\n</busconfig>\n";
            std::filesystem::permissions(policyDirectory_, std::filesystem::perms(0755));
            bus_ = new ovtest::PrivateSystemBus(policy);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        }
    }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(policyDirectory_, ignored);
    }

    void SetUp() override
    {
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root: a private system bus with the shipped "
                            "policy and clients of other accounts";
        }
        front().reset();
        daemon_ = std::make_unique<ovtest::InProcessDaemon>(StandInFront::daemonFrontFactory());
    }

    void TearDown() override
    {
        if (!daemon_) {
            return;
        }
        // Every test has let its clients go by now: nothing may be left of them.
        EXPECT_TRUE(waitUntil([&] { return daemon_->connections() == 0; }, 3s))
            << daemon_->connections() << " connections left";
        EXPECT_EQ(daemon_->unanswered(), 0u);
        EXPECT_TRUE(waitUntil([&] { return front().liveServices() == 0; }, 3s));
        daemon_.reset();
    }

    static StandInFront& front() { return StandInFront::instance(); }

    static constexpr long kBusIncomingLimit = 16L << 20;
    static ovtest::PrivateSystemBus* bus_;
    static std::filesystem::path policyDirectory_;
    std::unique_ptr<ovtest::InProcessDaemon> daemon_;
};

ovtest::PrivateSystemBus* BusGlueTest::bus_ = nullptr;
std::filesystem::path BusGlueTest::policyDirectory_;

// Appends a plain value for every argument of `signature`.
void appendArguments(sdbus::MethodCall& call, std::string_view signature, const std::string& text = "x")
{
    for (std::size_t i = 0; i < signature.size(); ++i) {
        switch (signature[i]) {
        case 's':
            call << text;
            break;
        case 'i':
            call << int32_t(1);
            break;
        case 'b':
            call << true;
            break;
        case 't':
            call << uint64_t(1);
            break;
        case 'a':
            call << std::vector<uint8_t>{1, 2, 3};
            ++i;
            break;
        }
    }
}

// Collects the outcomes of asynchronous calls in the order they arrive.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::string> items;  // guarded by mutex

    std::function<void(BusTestClient::Reply&)> recordString(std::string tag = {})
    {
        return [this, tag](BusTestClient::Reply& reply) {
            std::string item = reply.ok ? tag + reply.value<std::string>() : "error " + reply.errorName;
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(std::move(item));
        };
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};

TEST_F(BusGlueTest, CallsOfOneConnectionRunAndAreAnsweredInOrder)
{
    // Three clients pipeline a mix of quick calls, calls that take a
    // millisecond, calls without reply, calls that may be answered on the
    // loop thread, and opens; each connection's calls
    // must reach the front, and come back, in the order sent, whatever the
    // others do.
    constexpr int kClients = 3;
    constexpr int kCalls = 120;
    std::vector<std::unique_ptr<BusTestClient>> clients;
    std::vector<Outcomes> outcomes(kClients), opens(kClients);
    std::vector<std::vector<std::string>> sent(kClients), expectedReplies(kClients), expectedOpens(kClients);
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<BusTestClient>());
    }
    for (int k = 0; k < kCalls; ++k) {
        for (int c = 0; c < kClients; ++c) {
            BusTestClient& client = *clients[c];
            std::string argument = std::to_string(k);
            switch (k % 4) {
            case 0:
                client.callAsync(m::kAcquireDeviceLease, outcomes[c].recordString(), argument, std::string("t"));
                expectedReplies[c].push_back(argument);
                break;
            case 1:
                argument = "sleep:1:" + argument;
                client.callAsync(m::kGetSupportedResolutions, outcomes[c].recordString(), argument);
                expectedReplies[c].push_back(argument);
                break;
            case 2:
                if (k % 8 == 2) {
                    client.callNoReply(m::kCloseDevice, argument);
                } else {
                    // Answered on the loop thread when nothing is queued: it
                    // must still keep its place.
                    argument.clear();
                    client.callAsync(m::kQueryDeviceLease, outcomes[c].recordString());
                    expectedReplies[c].push_back("{\"stand-in\":true}");
                }
                break;
            case 3:
                // An open completes on the open pool: its reply may come after
                // those of later calls, but it reaches the front in order.
                client.callAsync(m::kOpenDevice, opens[c].recordString(), int32_t(0x4fc), int32_t(1), argument);
                expectedOpens[c].push_back("opened:" + argument);
                break;
            }
            sent[c].push_back(argument);
        }
    }
    for (int c = 0; c < kClients; ++c) {
        ASSERT_TRUE(waitUntil(
            [&] {
                return outcomes[c].size() == expectedReplies[c].size() && opens[c].size() == expectedOpens[c].size();
            },
            20s));
        EXPECT_EQ(outcomes[c].copy(), expectedReplies[c]) << "replies of client " << c;
        std::vector<std::string> opened = opens[c].copy();
        std::sort(opened.begin(), opened.end());
        std::sort(expectedOpens[c].begin(), expectedOpens[c].end());
        EXPECT_EQ(opened, expectedOpens[c]) << "opens of client " << c;
        std::vector<std::string> arrived;
        for (const StandInFront::Call& call : front().callsOf(clients[c]->uniqueName())) {
            arrived.push_back(call.argument);
        }
        EXPECT_EQ(arrived, sent[c]) << "calls of client " << c << " as the front saw them";
    }
}

TEST_F(BusGlueTest, ASlowCallHoldsUpOnlyItsOwnConnection)
{
    BusTestClient slow;
    BusTestClient other;
    ASSERT_TRUE(other.call(m::kGetVersion).ok);

    const auto start = Clock::now();
    Outcomes slowOutcomes;
    std::atomic<long> slowReplyMs{0}, laterReplyMs{0};
    slow.callAsync(
        m::kGetSupportedResolutions,
        [&](BusTestClient::Reply& reply) {
            slowReplyMs = since(start).count();
            slowOutcomes.recordString()(reply);
        },
        std::string("sleep:1500"));
    slow.callAsync(m::kGetVersion, [&](BusTestClient::Reply& reply) {
        laterReplyMs = since(start).count();
        slowOutcomes.recordString()(reply);
    });
    ASSERT_TRUE(waitUntil([&] { return !front().callsOf(slow.uniqueName()).empty(); }, 2s));

    // Meanwhile the other connection is served at once, its own open included:
    // the open finishes on the open pool and the connection's next call does
    // not wait for it.
    // Ten calls come back while the slow one still runs.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(other.call(m::kGetVersion).ok);
    }
    EXPECT_EQ(slowOutcomes.size(), 0u) << "the other connection's calls waited for the slow one";

    Outcomes openOutcome;
    const auto openStart = Clock::now();
    std::atomic<long> openReplyMs{0};
    other.callAsync(
        m::kOpenDevice,
        [&](BusTestClient::Reply& reply) {
            openReplyMs = since(openStart).count();
            openOutcome.recordString()(reply);
        },
        int32_t(0x4fc), int32_t(1), std::string("sleep:800"));
    EXPECT_TRUE(other.call(m::kGetVersion).ok);
    EXPECT_EQ(openOutcome.size(), 0u) << "a call behind an open waited for it";

    ASSERT_TRUE(waitUntil([&] { return slowOutcomes.size() == 2 && openOutcome.size() == 1; }, 5s));
    EXPECT_EQ(slowOutcomes.copy(), (std::vector<std::string>{"sleep:1500", "stand-in"}));
    EXPECT_GE(slowReplyMs.load(), 1500);
    EXPECT_GE(laterReplyMs.load(), slowReplyMs.load()) << "a connection's later call overtook its slow one";
    EXPECT_EQ(openOutcome.copy(), (std::vector<std::string>{"opened:sleep:800"}));
    EXPECT_GE(openReplyMs.load(), 800);
}

TEST_F(BusGlueTest, ARejectedNameIsAnsweredOnceWithTheReasonAndThenNotAgain)
{
    BusTestClient client;
    const std::string reason = "client signing identifier is not allowed";
    front().reject(client.uniqueName(), reason);
    // The first round's calls queue behind the admission; the second round
    // meets the decision at the door. Either way the name hears its reason
    // once: a caller that keeps calling is stopped by the bus's own limit on
    // its pending replies, not answered by the daemon for ever.
    front().setAdmissionDelay(300ms);
    Outcomes outcomes;
    int withReply = 0;
    for (int round = 0; round < 2; ++round) {
        for (const ov::bus::MethodSignature& method : ov::bus::kMethods) {
            sdbus::MethodCall call = client.newCall(method.name);
            appendArguments(call, method.in);
            if (method.noReply) {
                client.sendNoReply(call);
                continue;
            }
            ++withReply;
            client.sendAsync(call, [&outcomes](BusTestClient::Reply& reply) {
                std::lock_guard<std::mutex> lock(outcomes.mutex);
                outcomes.items.push_back(reply.errorName + " " + reply.errorMessage);
            });
        }
        // Every call has been answered or forgotten once the daemon holds
        // none; a Ping answered after that arrives after any such answer.
        ASSERT_TRUE(waitUntil([&] { return outcomes.size() >= 1 && daemon_->unanswered() == 0; }, 5s))
            << "round " << round;
        sdbus::MethodCall ping = client.newCallOn("org.freedesktop.DBus.Peer", "Ping");
        ASSERT_TRUE(client.send(ping).ok) << "round " << round;
        EXPECT_EQ(outcomes.copy(), std::vector<std::string>{kNotAuthorized + " " + reason}) << "round " << round;
    }
    EXPECT_GT(withReply, 2 * 10);
    EXPECT_TRUE(front().callsOf(client.uniqueName()).empty()) << "a call of a rejected name reached the front";
    int asked = 0;
    for (const auto& peer : front().admissions()) {
        asked += peer.uniqueName == client.uniqueName();
    }
    EXPECT_EQ(asked, 1) << "the listener is asked once per name";
}

TEST_F(BusGlueTest, APingAnswersWithoutAdmissionAndTheDaemonsCallsStillNeedIt)
{
    // The administrator's health check: busctl call ... Ping, as anyone.
    front().rejectUid(65534, "client signing identifier is not allowed");
    const std::string address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    auto dbusSend = [&](const std::string& interfaceAndMember) {
        return ChildProcess(
                   ChildProcess::asAccount(65534, 65534,
                                           {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "dbus-send", "--bus=" + address,
                                            "--dest=" + std::string(ov::bus::kBusName), "--print-reply",
                                            std::string(ov::bus::kObjectPath), interfaceAndMember}))
            .finish();
    };
    const auto [pingStatus, pingOutput] = dbusSend("org.freedesktop.DBus.Peer.Ping");
    EXPECT_EQ(pingStatus, 0) << pingOutput;
    EXPECT_NE(pingOutput.find("method return"), std::string::npos) << pingOutput;
    const auto [callStatus, callOutput] =
        dbusSend(std::string(ov::bus::kServiceInterface) + "." + std::string(m::kGetVersion));
    EXPECT_NE(callStatus, 0) << callOutput;
    EXPECT_NE(callOutput.find(kNotAuthorized), std::string::npos) << callOutput;
    EXPECT_EQ(front().admissions().size(), 1u) << "the Ping went through admission";
}

TEST_F(BusGlueTest, AStringArgumentOver4KiBIsAnsweredWithTheFailureValueWithoutReachingTheFront)
{
    BusTestClient client;
    ASSERT_TRUE(client.call(m::kGetVersion).ok);
    // Every method with a string argument, once with strings of 4 KiB (they
    // reach the front), once with one byte more (none does).
    for (const std::size_t length : {std::size_t{4096}, std::size_t{4097}}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'k');
        const std::size_t before = front().callsOf(client.uniqueName()).size();
        std::size_t withStrings = 0;
        std::size_t answered = 0;  // calls sent with a reply handler
        Outcomes outcomes;
        for (const ov::bus::MethodSignature& method : ov::bus::kMethods) {
            if (method.in.find('s') == std::string_view::npos) {
                continue;
            }
            ++withStrings;
            sdbus::MethodCall call = client.newCall(method.name);
            appendArguments(call, method.in, text);
            if (method.noReply) {
                client.sendNoReply(call);
                continue;
            }
            ++answered;
            client.sendAsync(call, [&outcomes, &text, name = std::string(method.name)](BusTestClient::Reply& reply) {
                std::string item = name + (reply.ok ? " ok" : " " + reply.errorName);
                std::string type, contents;
                if (reply.ok) {
                    reply.message.peekType(type, contents);
                }
                if (type == "s") {
                    item += reply.value<std::string>().find(text) != std::string::npos ? " echoed" : "";
                }
                std::lock_guard<std::mutex> lock(outcomes.mutex);
                outcomes.items.push_back(item);
            });
        }
        // A last call marks the end: the calls of one connection are answered in order.
        ASSERT_TRUE(client.call(m::kGetVersion).ok);
        const std::size_t reached = front().callsOf(client.uniqueName()).size() - before - 1;
        EXPECT_EQ(reached, length <= 4096 ? withStrings : 0u);
        // The replies are in, but their handlers run on the client's own
        // thread: every one of them has run before the outcomes are read
        // (and before they go out of scope).
        ASSERT_TRUE(waitUntil([&] { return outcomes.size() == answered; }, 5s))
            << outcomes.size() << " of " << answered;
        for (const std::string& item : outcomes.copy()) {
            const bool echoed = item.find(" echoed") != std::string::npos;
            EXPECT_NE(item.find(" ok"), std::string::npos) << item;
            if (length > 4096) {
                EXPECT_FALSE(echoed) << item;
            }
        }
    }
}

TEST_F(BusGlueTest, AClientThatReadsIsNeverDroppedHoweverMuchItIsSent)
{
    // Forty answers of 64 KiB each, ten times the bound on what an admitted
    // client may leave unread. A client that dispatches answers the daemon's
    // Pings; one that only makes blocking calls reads its replies but leaves
    // the Pings unanswered, and the bus tells the daemon it holds nothing for
    // it. Either way the client stays.
    for (const bool dispatching : {true, false}) {
        SCOPED_TRACE(dispatching ? "dispatching" : "blocking calls only");
        BusTestClient client(dispatching);
        for (int i = 0; i < 40; ++i) {
            BusTestClient::Reply reply =
                client.call(m::kGetDeviceControl, std::string("x"), 1, 2, int32_t(64 << 10), 0x81);
            ASSERT_TRUE(reply.ok) << "call " << i << ": " << reply.errorName;
        }
        EXPECT_LT(daemon_->unread(client.uniqueName()), 2u * (256u << 10));
        for (const StandInFront::Invalidation& invalidation : front().invalidations()) {
            EXPECT_NE(invalidation.peer, client.uniqueName()) << "the client was dropped";
        }
    }
}

TEST_F(BusGlueTest, AnAdmissionThatThrowsLeavesNothingAndSaysWhy)
{
    // No thread for the connection's objects is a passing shortage: the next
    // call is admitted. Anything else rejects the connection for good.
    const struct {
        const char* throws;
        bool nextCallAdmitted;
    } cases[] = {{"system", true}, {"other", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throws);
        // The service the last case's client was admitted to ends with it,
        // on the loop, once the bus reports its connection gone.
        ASSERT_TRUE(waitUntil([&] { return front().liveServices() == 0; }, 3s));
        std::vector<std::string> lines;
        std::mutex linesMutex;
        ov::platform::SystemLogObserver log([&](std::string_view line) {
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.emplace_back(line);
        });
        front().setAdmissionThrows(c.throws);
        BusTestClient client;
        client.setTimeout(1s);
        const BusTestClient::Reply refused = client.call(m::kGetVersion);
        EXPECT_EQ(refused.errorName, kNotAuthorized);
        EXPECT_EQ(refused.errorMessage, "client admission failed");
        EXPECT_EQ(front().liveServices(), 0u);
        front().setAdmissionThrows("");
        EXPECT_EQ(client.call(m::kGetVersion).ok, c.nextCallAdmitted);
        std::lock_guard<std::mutex> lock(linesMutex);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find("[DeviceHelperXpcListener] Rejecting XPC connection pid=" +
                                                     std::to_string(getpid()) +
                                                     " id=(null) reason=client admission failed") != std::string::npos;
                                }),
                  1);
    }
}

TEST_F(BusGlueTest, AConnectionThatEndsDuringItsAdmissionIsInvalidatedOnce)
{
    front().setAdmissionDelay(300ms);
    std::string name;
    {
        BusTestClient client;
        name = client.uniqueName();
        client.callAsync(m::kGetVersion, [](BusTestClient::Reply&) {});
        ASSERT_TRUE(waitUntil([&] { return front().admissions().size() == 1; }, 5s));
    }
    // The admission finishes for a name that has gone: its service is made
    // and released once, and nothing of it is left.
    ASSERT_TRUE(waitUntil([&] { return daemon_->connections() == 0; }, 5s));
    ASSERT_EQ(front().invalidations().size(), 1u);
    EXPECT_EQ(front().invalidations().front().peer, name);
    EXPECT_EQ(front().liveServices(), 0u);
    EXPECT_EQ(daemon_->placesTaken(), 0u);
}

TEST_F(BusGlueTest, NoDescriptorForThePidfdRefusesOnceAndTheNextCallIsAdmitted)
{
#ifdef OV_SANITIZER_BUILD
    // The limit holds for the whole test process, whose sanitizer runtime
    // needs descriptors of its own to check and report.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    // Whatever the daemon and the clients open once (the system log, the
    // pools' first threads) is opened before the limit.
    BusTestClient warm;
    ASSERT_TRUE(warm.call(m::kGetVersion).ok);
    BusTestClient client;
    client.setTimeout(2s);
    // The lowest free descriptor becomes the limit: this process can open
    // none, the in-process daemon's admission included.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const BusTestClient::Reply refused = client.call(m::kGetVersion);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(refused.errorName, kNotAuthorized);
    EXPECT_EQ(refused.errorMessage, "client process credentials unavailable");
    EXPECT_TRUE(client.call(m::kGetVersion).ok) << "a passing shortage rejected the client for good";
}

TEST_F(BusGlueTest, AClientMessageThatCannotBeSentIsLoggedWithTheListenersLine)
{
    std::vector<std::string> lines;
    std::mutex linesMutex;
    ov::platform::SystemLogObserver log([&](std::string_view line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.emplace_back(line);
    });
    // A route back of its own, on a loop of this thread: its destination is
    // no bus name, so sd-bus refuses every message to it.
    ov::platform::EventLoop loop;
    {
        device_daemon::BusConnection bus(loop);
        const std::unique_ptr<sdbus::IObject> object = sdbus::createObject(bus.connection(), "/com/orvel/Test");
        device_daemon::BusSendLedger ledger(bus);
        const auto proxy = device_daemon::BusClientProxy::create(bus, *object, ledger, "not a bus name");
        proxy->onHardButtonPressed("cam");
        proxy->onStillImageSaved("cam", 0, "/still");
        loop.post([&] { loop.stop(); });
        loop.run();
        proxy->close();
    }
    std::lock_guard<std::mutex> lock(linesMutex);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("[DeviceHelperXpcListener] client callback error: ") !=
                                       std::string::npos;
                            }),
              2);
}

TEST_F(BusGlueTest, ACallThatFailsIsAnsweredWithItsDocumentedFailureValue)
{
    BusTestClient client;
    ASSERT_TRUE(client.call(m::kGetVersion).ok);
    front().setThrowing(true);

    // Each method's reply as the client reads it, when the front throws.
    auto s = [](BusTestClient::Reply& r) { return r.value<std::string>(); };
    auto b = [](BusTestClient::Reply& r) { return std::string(r.value<bool>() ? "true" : "false"); };
    auto stream = [](BusTestClient::Reply& r) {
        bool ok = true;
        std::string shm, notEmpty, empty;
        r.message >> ok >> shm >> notEmpty >> empty;
        return std::string(ok ? "true" : "false") + "|" + shm + "|" + notEmpty + "|" + empty;
    };
    auto control = [](BusTestClient::Reply& r) {
        bool ok = true;
        std::vector<uint8_t> data;
        r.message >> ok >> data;
        return std::string(ok ? "true" : "false") + "|" + std::to_string(data.size());
    };
    auto none = [](BusTestClient::Reply& r) { return std::string("()"); };
    struct Case {
        std::string_view method;
        std::function<BusTestClient::Reply()> call;
        std::function<std::string(BusTestClient::Reply&)> read;
        std::string expected;
    };
    const std::string x = "x";
    const std::vector<Case> cases = {
        {m::kGetVersion, [&] { return client.call(m::kGetVersion); }, s, ""},
        {m::kEnumerateDevices, [&] { return client.call(m::kEnumerateDevices); }, s, "[]"},
        {m::kAcquireDeviceLease, [&] { return client.call(m::kAcquireDeviceLease, x, x); }, s, ""},
        {m::kConfirmDeviceLease, [&] { return client.call(m::kConfirmDeviceLease, x); }, b, "false"},
        {m::kReleaseDeviceLease, [&] { return client.call(m::kReleaseDeviceLease, x); }, b, "false"},
        {m::kQueryDeviceLease, [&] { return client.call(m::kQueryDeviceLease); }, s, "{}"},
        {m::kOpenDevice, [&] { return client.call(m::kOpenDevice, 1, 2, x); }, s, ""},
        {m::kGetSupportedResolutions, [&] { return client.call(m::kGetSupportedResolutions, x); }, s, "[]"},
        {m::kStartStreaming, [&] { return client.call(m::kStartStreaming, x, 1, 2, 3, 4); }, stream, "false|||"},
        {m::kStartStreamingWithOptions,
         [&] { return client.call(m::kStartStreamingWithOptions, x, 1, 2, 3, 4, false, true, false); }, stream,
         "false|||"},
        {m::kStopStreaming, [&] { return client.call(m::kStopStreaming, x); }, none, "()"},
        {m::kResetAllSessions, [&] { return client.call(m::kResetAllSessions); }, none, "()"},
        {m::kSetDeviceControl,
         [&] {
             return client.call(m::kSetDeviceControl, x, 1, 2, std::vector<uint8_t>{1, 2, 3});
         },
         b, "false"},
        {m::kGetDeviceControl, [&] { return client.call(m::kGetDeviceControl, x, 1, 2, 4, 0x81); }, control, "false|0"},
        {m::kStartHotplugMonitor, [&] { return client.call(m::kStartHotplugMonitor); }, b, "false"},
        {m::kSetHardDetect, [&] { return client.call(m::kSetHardDetect, x, true); }, b, "false"},
        {m::kGetDeviceControls, [&] { return client.call(m::kGetDeviceControls, x); }, s, "[]"},
    };
    for (const Case& c : cases) {
        BusTestClient::Reply reply = c.call();
        ASSERT_TRUE(reply.ok) << c.method << ": " << reply.errorName << " " << reply.errorMessage;
        EXPECT_EQ(c.read(reply), c.expected) << c.method;
    }
    // Methods without reply that throw leave the connection working.
    client.callNoReply(m::kCloseDevice, x);
    client.callNoReply(m::kStopHotplugMonitor);
    client.callNoReply(m::kRequestRawCapture, x);
    client.callNoReply(m::kSetStillImageInStream, x, 1, 2, x, true);
    front().setThrowing(false);
    EXPECT_EQ(client.call(m::kGetVersion).value<std::string>(), "stand-in");

    // A result that is not valid UTF-8 goes out as "", and an open whose
    // completion the front drops is still answered.
    EXPECT_EQ(client.call(m::kGetSupportedResolutions, std::string("bad-utf8")).value<std::string>(), "");
    BusTestClient::Reply options =
        client.call(m::kStartStreamingWithOptions, std::string("bad-utf8"), 1, 2, 3, 4, false, true, false);
    EXPECT_EQ(stream(options), "true|||");
    EXPECT_EQ(client.call(m::kOpenDevice, 1, 2, std::string("drop")).value<std::string>(), "");
}

TEST_F(BusGlueTest, AClientProcessIsAdmittedWithItsCredentialsAndEndsWithinASecondOfItsDeath)
{
    ChildProcess child(ChildProcess::asAccount(65534, 65534,
                                               {OV_BUS_TEST_CLIENT, "call", "GetVersion", "call", "StartStreaming",
                                                "cam", "64", "48", "60", "0", "ready", "hold"},
                                               "4,24"));
    EXPECT_EQ(child.readLine(5s), "reply GetVersion \"stand-in\"");
    EXPECT_EQ(child.readLine(5s), "reply StartStreaming true \"shm:cam\" \"notEmpty\" \"empty\"");
    const std::optional<std::string> ready = child.readLine(5s);
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
    const std::string name = ready->substr(6);

    // The credentials the listener was given: the bus's pid and uid, the
    // process's own gid and groups.
    std::vector<device_daemon::BusPeer> admissions = front().admissions();
    ASSERT_EQ(admissions.size(), 1u);
    EXPECT_EQ(admissions[0].uniqueName, name);
    EXPECT_EQ(admissions[0].pid,
              child.pid());  // setpriv execs the client in place
    EXPECT_EQ(admissions[0].uid, 65534u);
    EXPECT_EQ(admissions[0].gid, 65534u);
    EXPECT_EQ(admissions[0].groups, (std::vector<gid_t>{4, 24}));
    EXPECT_GE(admissions[0].pidfd, 0) << "the admission had no pidfd of the process";

    const auto killed = Clock::now();
    child.signal(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !front().invalidations().empty(); }, 3s));
    const StandInFront::Invalidation invalidation = front().invalidations().front();
    EXPECT_EQ(invalidation.peer, name);
    EXPECT_LT(invalidation.when - killed, 1s);
    EXPECT_TRUE(waitUntil([&] { return daemon_->connections() == 0 && front().liveServices() == 0; }, 1s));
    std::vector<std::string> calls;
    for (const StandInFront::Call& call : front().callsOf(name)) {
        calls.push_back(call.method);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"getVersion", "startStreaming", "cleanupOwnedSessions"}));

    // A rejected process is forgotten when it goes, without the listener
    // hearing of it.
    front().rejectUid(1, "client code signature is invalid");
    ChildProcess rejected(ChildProcess::asAccount(1, 1, {OV_BUS_TEST_CLIENT, "stdin"}), {}, {}, true);
    const std::string refusal = "error GetVersion " + kNotAuthorized + " \"client code signature is invalid\"";
    EXPECT_EQ(rejected.ask("call GetVersion", 5s), refusal);
    // Rejected it stays, and it has heard why: the next call goes unanswered.
    EXPECT_EQ(rejected.ask("call GetVersion", 1s), std::nullopt) << "a rejected name was answered twice";
    EXPECT_EQ(daemon_->connections(), 1u);
    rejected.signal(SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return daemon_->connections() == 0; }, 1s));
    EXPECT_EQ(front().invalidations().size(), 1u);
}

TEST_F(BusGlueTest, AConnectionHasAtMost128CallsPending)
{
    std::vector<std::string> lines;
    std::mutex linesMutex;
    ov::platform::SystemLogObserver log([&](std::string_view line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.emplace_back(line);
    });
    BusTestClient client;
    ASSERT_TRUE(client.call(m::kGetVersion).ok);
    Outcomes slow;
    client.callAsync(m::kGetSupportedResolutions, slow.recordString(), std::string("sleep:1000"));
    ASSERT_TRUE(waitUntil([&] { return front().callsOf(client.uniqueName()).size() == 2; }, 2s));

    // Behind the slow call: 127 more fit, the rest are dropped (no reply may
    // be sent for them), and a call with reply is refused.
    for (int i = 0; i < 200; ++i) {
        client.callNoReply(m::kRequestRawCapture, std::to_string(i));
    }
    BusTestClient::Reply refused = client.call(m::kGetVersion);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.errorName, kLimitsExceeded);
    EXPECT_EQ(refused.errorMessage, "too many calls pending");

    ASSERT_TRUE(waitUntil([&] { return slow.size() == 1; }, 3s));
    EXPECT_TRUE(client.call(m::kGetVersion).ok) << "the connection works again once its calls have run";
    std::vector<std::string> captured;
    for (const StandInFront::Call& call : front().callsOf(client.uniqueName())) {
        if (call.method == "requestRawCapture") {
            captured.push_back(call.argument);
        }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 127; ++i) {
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(captured, expected);
    std::lock_guard<std::mutex> lock(linesMutex);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) {
                               return line.find("dropping RequestRawCapture from " + client.uniqueName()) !=
                                      std::string::npos;
                           }),
              lines.end());
}

TEST_F(BusGlueTest, ACallThatReleasesSomethingIsNeverDroppedForThePendingBound)
{
    BusTestClient client;
    ASSERT_TRUE(client.call(m::kGetVersion).ok);
    Outcomes slow;
    client.callAsync(m::kGetSupportedResolutions, slow.recordString(), std::string("sleep:1000"));
    ASSERT_TRUE(waitUntil([&] { return front().callsOf(client.uniqueName()).size() == 2; }, 2s));

    // 127 calls fill the bound; the releases behind them still run, in order.
    for (int i = 0; i < 127; ++i) {
        client.callNoReply(m::kRequestRawCapture, std::to_string(i));
    }
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
            client.callNoReply(m::kCloseDevice, std::to_string(i));
        } else {
            client.callNoReply(m::kStopHotplugMonitor);
        }
    }
    ASSERT_TRUE(waitUntil([&] { return slow.size() == 1; }, 3s));
    // Once the queue has run, the connection takes calls again.
    ASSERT_TRUE(waitUntil([&] { return front().callsOf(client.uniqueName()).size() == 2 + 127 + 100; }, 10s));
    ASSERT_TRUE(client.call(m::kGetVersion).ok) << "the connection was ended";
    std::vector<std::string> released;
    for (const StandInFront::Call& call : front().callsOf(client.uniqueName())) {
        if (call.method == "closeDevice" || call.method == "stopHotplugMonitor") {
            released.push_back(call.method + " " + call.argument);
        }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
        expected.push_back(i % 2 == 0 ? "closeDevice " + std::to_string(i) : "stopHotplugMonitor ");
    }
    EXPECT_EQ(released, expected);
    EXPECT_TRUE(front().invalidations().empty());

    // Beyond the releases' own allowance the connection is ended: its end
    // releases all it holds, and nothing of it is served any more.
    client.callAsync(m::kGetSupportedResolutions, slow.recordString(), std::string("sleep:1000"));
    ASSERT_TRUE(waitUntil([&] { return front().callsOf(client.uniqueName()).size() == 2 + 127 + 100 + 2; }, 2s));
    for (int i = 0; i < 127 + 128 + 1; ++i) {
        client.callNoReply(m::kCloseDevice, std::to_string(i));
    }
    ASSERT_TRUE(waitUntil([&] { return front().invalidations().size() == 1; }, 5s));
    EXPECT_EQ(front().invalidations().front().peer, client.uniqueName());
    EXPECT_EQ(front().callsOf(client.uniqueName()).back().method, "cleanupOwnedSessions");
    client.setTimeout(500ms);
    EXPECT_FALSE(client.call(m::kGetVersion).ok) << "an ended connection was served";
}

TEST_F(BusGlueTest, AClientThatStopsReadingStallsNeitherTheDaemonNorItsOwnOtherNotices)
{
    // OV_BUS_LONG_TESTS=1 runs the long form.
    const bool longForm = std::getenv("OV_BUS_LONG_TESTS") != nullptr;
    const auto duration = longForm ? 30s : 5s;
    std::vector<std::string> lines;
    std::mutex linesMutex;
    ov::platform::SystemLogObserver log([&](std::string_view line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.emplace_back(line);
    });

    // 1 KiB notices at 60 fps to a client that has stopped reading: without
    // the window it would pass its bound in the send ledger within seconds
    // and be dropped, its notices lost.
    constexpr int kFrameBytes = 1 << 10;
    BusTestClient stuck(false);
    const auto streamStart = Clock::now();
    BusTestClient::Reply started = stuck.call(m::kStartStreaming, std::string("cam"), 640, 480, 60, kFrameBytes);
    ASSERT_TRUE(started.ok);
    stuck.callNoReply(m::kSetHardDetect, std::string("cam"), true);
    stuck.callNoReply(m::kStartHotplugMonitor);
    stuck.callNoReply(m::kRequestRawCapture, std::string("cam"));

    BusTestClient other;
    other.setTimeout(5s);
    ASSERT_TRUE(other.call(m::kStartStreaming, std::string("cam2"), 64, 48, 60, 0).ok);
    std::vector<std::chrono::milliseconds> latencies;
    const auto start = Clock::now();
    while (Clock::now() - start < duration) {
        const auto t0 = Clock::now();
        ASSERT_TRUE(other.call(m::kGetVersion).ok) << "after " << since(start).count() << " ms";
        latencies.push_back(since(t0));
        std::this_thread::sleep_for(50ms);
    }
    // The same again at the end, when a bus without the window would long
    // have stopped reading from the daemon. A stall lasts seconds; a shared
    // machine's hiccup a few hundred milliseconds at most.
    std::chrono::milliseconds last{1s};
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        ASSERT_TRUE(other.call(m::kGetVersion).ok);
        last = std::min(last, since(t0));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("another client's GetVersion over %lld s: median %lld ms, worst %lld ms, at the end %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()),
                static_cast<long long>(latencies[latencies.size() / 2].count()),
                static_cast<long long>(latencies.back().count()), static_cast<long long>(last.count()));
    EXPECT_LT(last, 100ms) << "another client's call waited at the end";
    EXPECT_LT(latencies[latencies.size() / 2], 100ms) << "median";
    EXPECT_LT(latencies.back(), 1s) << "the daemon stalled";
    ASSERT_TRUE(other.call(m::kStopStreaming, std::string("cam2")).ok);
    // A client that acknowledges gets every notice, in order.
    const BusTestClient::Notices otherNotices = other.notices();
    ASSERT_GT(otherNotices.frames.size(), 60u * std::chrono::duration_cast<std::chrono::seconds>(duration).count() / 2);
    for (std::size_t i = 0; i < otherNotices.frames.size(); ++i) {
        ASSERT_EQ(otherNotices.frames[i].timestampMs, static_cast<int64_t>(i)) << "gap or reordering";
    }

    // Reading again, the stopped client finds the first 64 notices, then its
    // other notices; acknowledging, it gets frames again.
    stuck.startReading();
    ASSERT_TRUE(stuck.waitFor(
        [](const BusTestClient::Notices& n) {
            return n.frames.size() >= 64 && n.buttons.size() == 1 && n.hotplugSerials.size() == 1 &&
                   n.stills.size() == 1;
        },
        5s));
    const BusTestClient::Notices early = stuck.notices();
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(early.frames[i].timestampMs, static_cast<int64_t>(i));
        EXPECT_EQ(early.frames[i].data.size(), static_cast<std::size_t>(kFrameBytes));
    }
    if (early.frames.size() > 64) {
        EXPECT_GT(early.frames[64].timestampMs, 64) << "the window dropped nothing";
    }
    EXPECT_TRUE(stuck.waitFor([](const BusTestClient::Notices& n) { return n.frames.size() >= 64 + 32; }, 5s))
        << "acknowledging did not reopen the window";
    ASSERT_TRUE(stuck.call(m::kStopStreaming, std::string("cam")).ok);
    const long streamedMs = since(streamStart).count();

    std::lock_guard<std::mutex> lock(linesMutex);
    const auto dropLines = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(stuck.uniqueName() + " does not acknowledge its frame notices") != std::string::npos;
    });
    EXPECT_GE(dropLines, 1);
    // First drop, then every 100th: a few lines for some hundred drops, not
    // one each.
    EXPECT_LE(dropLines, 2 + 60 * streamedMs / 1000 / 100);
}

TEST_F(BusGlueTest, ClientMessagesReachOnlyTheirDestination)
{
    BusTestClient a;
    BusTestClient b;
    ASSERT_TRUE(b.call(m::kGetVersion).ok);
    // An eavesdropper of another account on the client interface.
    ChildProcess monitor(ChildProcess::asAccount(
        65534, 65534, {"dbus-monitor", "--system", "type='signal',interface='com.orvel.DeviceHelperClient'"}));
    std::this_thread::sleep_for(300ms);

    ASSERT_TRUE(a.call(m::kStartStreaming, std::string("cam"), 64, 48, 60, 16).ok);
    ASSERT_TRUE(a.call(m::kSetHardDetect, std::string("cam"), true).ok);
    ASSERT_TRUE(a.call(m::kStartHotplugMonitor).ok);
    a.callNoReply(m::kRequestRawCapture, std::string("cam"));
    ASSERT_TRUE(a.waitFor(
        [](const BusTestClient::Notices& n) {
            return n.frames.size() >= 20 && n.buttons.size() == 1 && n.hotplugSerials.size() == 1 &&
                   n.stills.size() == 1;
        },
        5s));
    ASSERT_TRUE(a.call(m::kStopStreaming, std::string("cam")).ok);
    const BusTestClient::Notices notices = a.notices();
    EXPECT_EQ(notices.frames.front().format, "bytes:16");
    EXPECT_EQ(notices.frames.front().data, std::vector<uint8_t>(16, 0xAB));
    EXPECT_EQ(notices.frames.front().width, 64);
    EXPECT_EQ(notices.hotplugSerials.front(), "hotplug-serial");
    EXPECT_EQ(notices.stills.front(), "cam 0 /still/cam");
    EXPECT_EQ(notices.buttons.front(), "cam");

    std::this_thread::sleep_for(200ms);
    const BusTestClient::Notices others = b.notices();
    EXPECT_TRUE(others.frames.empty() && others.buttons.empty() && others.hotplugSerials.empty() &&
                others.stills.empty());
    monitor.signal(SIGTERM);
    const std::string seen = monitor.finish().second;
    EXPECT_EQ(seen.find("DeviceHelperClient"), std::string::npos) << seen;
}

TEST_F(BusGlueTest, ManyFirstCallsAtOnceAreAllAnswered)
{
    // Each first call makes the loop wait for the bus (the name's watch and
    // the credentials); meanwhile the others' calls are read into sd-bus's
    // queue and must still be dispatched without new traffic on the socket.
    // Fewer than one account's share of the registry: all of them are root.
    constexpr int kClients = 120;
    std::vector<std::unique_ptr<BusTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<BusTestClient>());
    }
    Outcomes outcomes;
    for (auto& client : clients) {
        client->callAsync(m::kGetVersion, outcomes.recordString());
    }
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == kClients; }, 10s)) << outcomes.size();
    for (const std::string& item : outcomes.copy()) {
        EXPECT_EQ(item, "stand-in");
    }
    EXPECT_EQ(front().admissions().size(), static_cast<std::size_t>(kClients));
}

TEST_F(BusGlueTest, AReplyTooLargeForTheSocketIsWrittenOutByTheLoop)
{
    // 4 MB do not fit the socket's buffer: the rest goes out as the bus reads,
    // which only the loop's watch for writability notices.
    BusTestClient client;
    BusTestClient other;
    Outcomes big;
    client.callAsync(
        m::kGetDeviceControl,
        [&](BusTestClient::Reply& reply) {
            bool ok = false;
            std::vector<uint8_t> data;
            if (reply.ok) {
                reply.message >> ok >> data;
            }
            const bool right = ok && data.size() == 4u << 20 &&
                               std::all_of(data.begin(), data.end(), [](uint8_t byte) { return byte == 0x5A; });
            std::lock_guard<std::mutex> lock(big.mutex);
            big.items.push_back(right ? "right" : "wrong " + reply.errorName);
        },
        std::string("x"), 1, 2, int32_t(4 << 20), 0x81);
    EXPECT_TRUE(other.call(m::kGetVersion).ok);
    ASSERT_TRUE(waitUntil([&] { return big.size() == 1; }, 20s));
    EXPECT_EQ(big.copy().front(), "right");
}

TEST_F(BusGlueTest, OnlyAdmittedConnectionsTakePlacesAndNoAccountTakesMoreThanItsShare)
{
    // One match rule watches every connection's end, so the bus's limit on
    // match rules per connection (512 on a system bus) is no bound: the
    // registry's own is. Eight accounts take their share each, one more
    // connection each beyond it is refused, and so, with every place taken,
    // is a ninth account; an account the listener rejects takes no place at
    // all. The bus lets each account hold only 256 connections.
    constexpr auto kShare = static_cast<int>(device_daemon::BusPeerRegistry::kMaxConnectionsPerUid);
    constexpr auto kMax = static_cast<int>(device_daemon::BusPeerRegistry::kMaxConnections);
    static_assert(kMax == 8 * kShare);
    constexpr int kRejected = 250;
    front().rejectUid(9, "client code signature is invalid");
    const std::vector<uid_t> accounts = {9, 65534, 1, 2, 3, 4, 5, 6, 7};
    std::vector<std::unique_ptr<ChildProcess>> loads;
    for (const uid_t uid : accounts) {
        const int connections = uid == 9 ? kRejected : kShare + 1;
        const std::string samples = "/tmp/ov-bus-glue-load-" + std::to_string(getpid()) + "-" + std::to_string(uid);
        std::ofstream(samples).close();
        ASSERT_EQ(chown(samples.c_str(), uid, uid), 0);
        loads.push_back(std::make_unique<ChildProcess>(
            ChildProcess::asAccount(uid, uid, {OV_BUS_LOAD_CLIENT, "idle", std::to_string(connections), samples})));
        const std::optional<std::string> ready = loads.back()->readLineStartingWith("ready", 60s);
        std::filesystem::remove(samples);
        ASSERT_TRUE(ready);
        // Refused: all of the rejected account's, one of each other's.
        EXPECT_EQ(std::stoi(ready->substr(6)), uid == 9 ? kRejected : 1) << "uid " << uid;
    }
    EXPECT_EQ(daemon_->placesTaken(), static_cast<std::size_t>(kMax));
    {
        BusTestClient late;
        const BusTestClient::Reply reply = late.call(m::kGetVersion);
        EXPECT_EQ(reply.errorName, kLimitsExceeded);
        EXPECT_EQ(reply.errorMessage, "too many client connections");
    }

    loads[1]->signal(SIGKILL);
    loads[1]->finish();
    // That account's places come back as its connections go.
    EXPECT_TRUE(waitUntil([&] { return daemon_->placesTaken() == static_cast<std::size_t>(kMax - kShare); }, 5s))
        << daemon_->placesTaken();
    BusTestClient later;
    EXPECT_TRUE(later.call(m::kGetVersion).ok) << "a freed place was not given again";
}

// The glue in a daemon process of its own (the stand-in front), so that its
// memory can be read; on the same bus as the other glue tests.
class BusGlueProcessTest : public BusGlueTest {
protected:
    void SetUp() override
    {
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root: a private system bus with the shipped policy and clients of other accounts";
        }
        // Idle pool threads end soon.
        daemonProcess_ =
            std::make_unique<ChildProcess>(std::vector<std::string>{OV_BUS_GLUE_DAEMON, "--idle-linger", "50"});
        const std::optional<std::string> ready = daemonProcess_->readLineStartingWith("ready ", 20s);
        ASSERT_TRUE(ready) << "the daemon did not start";
    }
    void TearDown() override
    {
        if (daemonProcess_) {
            daemonProcess_->signal(SIGTERM);
            EXPECT_EQ(daemonProcess_->finish().first, 0);
        }
        if (!cgroup_.empty()) {
            std::error_code ignored;
            fs::remove(cgroup_, ignored);
        }
    }

    // A number of the daemon's /proc status ("VmRSS:" in KiB, "Threads:").
    long daemonStatus(const std::string& key) const
    {
        std::ifstream status("/proc/" + std::to_string(daemonProcess_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) == 0) {
                return std::stol(line.substr(key.size()));
            }
        }
        return -1;
    }
    long daemonResidentKiB() const { return daemonStatus("VmRSS:"); }

    // Puts the daemon into a pids cgroup of its own (cgroup v1's pids
    // controller, as root): false when there is none to be had.
    bool confineDaemon()
    {
        const fs::path controller = "/sys/fs/cgroup/pids";
        if (!fs::exists(controller / "cgroup.procs")) {
            return false;
        }
        cgroup_ = controller / ("ov-bus-glue-" + std::to_string(getpid()));
        std::error_code error;
        fs::create_directory(cgroup_, error);
        std::ofstream(cgroup_ / "cgroup.procs") << daemonProcess_->pid() << std::endl;
        return !error && daemonStatus("Threads:") > 0 &&
               readText(cgroup_ / "cgroup.procs").find(std::to_string(daemonProcess_->pid())) != std::string::npos;
    }
    // The daemon may start no thread (false), or as many as it likes: its
    // cgroup's pids.max is what it has now, or unbounded. Even root cannot
    // start a thread past it.
    void allowDaemonThreads(bool allowed)
    {
        std::ofstream(cgroup_ / "pids.max")
            << (allowed ? std::string("max") : readText(cgroup_ / "pids.current")) << std::flush;
    }
    static std::string readText(const fs::path& path)
    {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path cgroup_;
    std::unique_ptr<ChildProcess> daemonProcess_;
};

// The worst call but one of `latencies` (the 99th percentile of a hundred-odd).
std::chrono::milliseconds p99(std::vector<std::chrono::milliseconds> latencies)
{
    std::sort(latencies.begin(), latencies.end());
    return latencies.empty() ? std::chrono::milliseconds{0} : latencies[latencies.size() * 99 / 100];
}

TEST_F(BusGlueProcessTest, ACallerThatNeverReadsItsAnswersStallsNobody)
{
    // A connection that sends calls back to back and never reads, then
    // holds on: without a bound the bus's queue towards it fills, the bus
    // stops reading from the daemon, every other client waits and the
    // daemon's own queue grows. Once as a caller that is never admitted
    // (introspection needs no admission), once as an admitted one.
    constexpr int kFloodSeconds = 3;
    const struct {
        const char* what;
        const char* flood;
    } cases[] = {{"not admitted, introspecting", "introspect"}, {"admitted, asking for 64 KiB", "control"}};
    BusTestClient other;
    // A call that takes a second has failed the test anyway.
    other.setTimeout(1s);
    ASSERT_TRUE(other.call(m::kGetVersion).ok);
    const long startKiB = daemonResidentKiB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto timedCall = [&] {
            const auto t0 = Clock::now();
            const bool ok = other.call(m::kGetVersion).ok;
            return ok ? since(t0) : std::chrono::milliseconds{1000};
        };
        ChildProcess flooder(ChildProcess::asAccount(
            65534, 65534, {OV_BUS_LOAD_CLIENT, "flood", std::to_string(kFloodSeconds), c.flood}));
        std::vector<std::chrono::milliseconds> during, after;
        std::optional<std::string> flooded;
        const auto floodStart = Clock::now();
        while (!flooded && Clock::now() - floodStart < std::chrono::seconds(kFloodSeconds + 10)) {
            during.push_back(timedCall());
            flooded = flooder.readLine(20ms);
        }
        ASSERT_TRUE(flooded && flooded->rfind("flooded ", 0) == 0) << "the flood did not end";
        // The flooder holds its connection, still not reading.
        const auto afterStart = Clock::now();
        while (after.size() < 100 && Clock::now() - afterStart < 3s) {
            after.push_back(timedCall());
            std::this_thread::sleep_for(10ms);
        }
        const long nowKiB = daemonResidentKiB();
        std::printf(
            "%s: %s calls; another client's GetVersion p99 %lld ms during, %lld ms after; daemon %ld -> %ld KiB\n",
            c.what, flooded->substr(8).c_str(), static_cast<long long>(p99(during).count()),
            static_cast<long long>(p99(after).count()), startKiB, nowKiB);
        EXPECT_LT(p99(during), 250ms);
        EXPECT_LT(p99(after), 50ms);
        EXPECT_LT(nowKiB - startKiB, 64 * 1024) << "the daemon's memory grew";
    }
}

TEST_F(BusGlueProcessTest, NoThreadForACallAnswersItsFailureValueAndTheConnectionStaysUsable)
{
    // The daemon's pools hold no thread once idle; with none to be had, a
    // call that needs one is answered with its failure value (a first call:
    // the admission cannot be queued, and the next call tries again).
    if (!confineDaemon()) {
        GTEST_SKIP() << "no pids cgroup to bound the daemon's threads with";
    }
    const long idleThreads = daemonStatus("Threads:");
    BusTestClient client;
    client.setTimeout(5s);
    allowDaemonThreads(false);
    const BusTestClient::Reply unadmitted = client.call(m::kGetVersion);
    EXPECT_EQ(unadmitted.errorName, kLimitsExceeded);
    allowDaemonThreads(true);
    ASSERT_TRUE(client.call(m::kGetVersion).ok) << "a passing shortage rejected the client";

    ASSERT_TRUE(waitUntil([&] { return daemonStatus("Threads:") == idleThreads; }, 10s)) << "no pool thread ended";
    allowDaemonThreads(false);
    BusTestClient::Reply failed = client.call(m::kGetSupportedResolutions, std::string("cam"));
    ASSERT_TRUE(failed.ok) << failed.errorName;
    EXPECT_EQ(failed.value<std::string>(), "[]");
    // What needs no thread still works meanwhile.
    EXPECT_TRUE(client.call(m::kGetVersion).ok);
    allowDaemonThreads(true);
    BusTestClient::Reply served = client.call(m::kGetSupportedResolutions, std::string("cam"));
    ASSERT_TRUE(served.ok) << served.errorName;
    EXPECT_EQ(served.value<std::string>(), "cam") << "the connection did not recover";
}

}  // namespace
