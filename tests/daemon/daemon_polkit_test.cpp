// The daemon's executable and polkit's authority (the tests' mock on the
// suite's bus): without an authority the installed daemon refuses every open
// (it fails closed) and opens again once polkit is back; a stop while a check
// waits for polkit does not wait for that check; the client library tells a
// refused open apart (orvel-devicectl shows it).

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_test.h"
#include "installed_programs.h"
#include "mock_polkit_authority.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

const std::string kOpen = "call OpenDevice 1276 23041 DMN00003";
const std::string kOpened = "reply OpenDevice \"04fc:5a01:DMN00003\"";

ovtest::CameraSpec camera()
{
    ovtest::CameraSpec spec;
    spec.serial = "DMN00003";
    return spec;
}

// `cli --json ARGS` as account 65534: its exit status and the JSON it printed.
std::pair<int, nlohmann::json> runCli(const std::string& cli, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {cli, "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    ovtest::ChildProcess run(ovtest::ChildProcess::asAccount(kClientUid, kClientUid, argv),
                             {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"});
    const auto [status, out] = run.finish();
    nlohmann::json printed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(printed.is_discarded()) << out;
    return {status, printed.is_discarded() ? nlohmann::json::object() : printed};
}

using DaemonPolkitTest = DaemonTest;

TEST_F(DaemonPolkitTest, WithoutPolkitTheDaemonRefusesEveryOpen)
{
    addCamera(camera());
    polkit().stop();
    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& c = client();
    ASSERT_TRUE(waitUntilServing(c, 20s));

    EXPECT_EQ(c.ask(kOpen, 20s), "reply OpenDevice \"\"");
    EXPECT_NE(daemon.stderrLog().find("[XPCService] openDevice rejected: uid 65534 is not authorized for "
                                      "com.orvel.device-helper.use-camera (polkit cannot be asked: "
                                      "org.freedesktop.DBus.Error.ServiceUnknown"),
              std::string::npos)
        << daemon.stderrLog();
    EXPECT_EQ(c.ask("call QueryDeviceLease", 10s), "reply QueryDeviceLease \"{}\"");

    // polkit is asked at every open, so its return is enough.
    polkit().start();
    EXPECT_EQ(c.ask(kOpen, 20s), kOpened);
    EXPECT_EQ(c.ask("call CloseDevice @", 10s), "sent CloseDevice");
    expectOrderlyStop(daemon, SIGTERM, 20s);
}

TEST_F(DaemonPolkitTest, AStopDoesNotWaitForAPendingCheck)
{
    addCamera(camera());
    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& c = client();
    ASSERT_TRUE(waitUntilServing(c, 20s));
    const std::size_t checks = polkit().callLog("CheckAuthorization").size();
    polkit().setHanging(true);
    c.writeLine(kOpen);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (polkit().callLog("CheckAuthorization").size() == checks && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(polkit().callLog("CheckAuthorization").size(), checks + 1) << "the open did not ask polkit";

    // The check would wait 20 s for polkit; the stop refuses it at once.
    expectOrderlyStop(daemon, SIGTERM, 5s);
    polkit().setHanging(false);
}

// The client library reports a refused open as "not authorized", with why,
// also while another connection holds the lease (the daemon asked polkit
// before the lease); an allowed one still learns that the lease is busy.
TEST_F(DaemonPolkitTest, TheClientLibraryReportsNotAuthorized)
{
    struct Case {
        const char* name;
        std::vector<std::string> command;
        bool leaseHeld;
        bool stopPolkit;
        bool deny;
        const char* error;
        const char* message;  // the start of it
    };
    addCamera(camera());
    ovtest::InstalledPrograms installed;
    const std::string cli = installed.install(OV_DEVICECTL);
    DaemonProcess& daemon = startDaemon();
    ovtest::ChildProcess& holder = client(1);
    ASSERT_TRUE(waitUntilServing(holder, 20s));
    for (const Case& c : {
             Case{"refused",
                  {"stream", "--seconds", "1"},
                  false,
                  false,
                  true,
                  "not authorized",
                  "not authorized to use the camera: polkit does not allow com.orvel.device-helper.use-camera to "
                  "this user here"},
             Case{"refused while the lease is held",
                  {"stream", "--seconds", "1"},
                  true,
                  false,
                  true,
                  "not authorized",
                  "not authorized to use the camera: polkit does not allow"},
             Case{"no polkit",
                  {"stream", "--seconds", "1"},
                  false,
                  true,
                  false,
                  "not authorized",
                  "not authorized to use the camera: polkit cannot be reached "
                  "(org.freedesktop.DBus.Error.ServiceUnknown: "},
             Case{"allowed while the lease is held",
                  {"stream", "--seconds", "1"},
                  true,
                  false,
                  false,
                  "lease busy",
                  "lease busy: "},
             Case{"lease refused",
                  {"lease", "acquire"},
                  false,
                  false,
                  true,
                  "not authorized",
                  "not authorized to use the camera: polkit does not allow"},
             Case{"lease allowed while held", {"lease", "acquire"}, true, false, false, "lease busy", "lease busy: "},
         }) {
        SCOPED_TRACE(c.name);
        if (c.leaseHeld) {
            ASSERT_EQ(holder.ask(kOpen, 20s), kOpened);
        }
        std::optional<ovtest::MockPolkitAuthority::ScopedDenial> denial;
        if (c.deny) {
            denial.emplace(polkit());
        }
        if (c.stopPolkit) {
            polkit().stop();
        }
        const auto [status, printed] = runCli(cli, c.command);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(printed.value("error", ""), c.error) << printed.dump();
        EXPECT_EQ(printed.value("message", "").rfind(c.message, 0), 0u) << printed.dump();
        if (c.stopPolkit) {
            polkit().start();
        }
        if (c.leaseHeld) {
            EXPECT_EQ(holder.ask("call CloseDevice @", 10s), "sent CloseDevice");
        }
    }
    expectOrderlyStop(daemon, SIGTERM, 20s);
}

}  // namespace
}  // namespace daemon_test
