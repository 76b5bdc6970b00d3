// Why the daemon refused a program, as the client library tells it: the
// daemon's front (bus_test_daemon, with and without a team) refuses
// variants of client_probe that differ in their identity note, in where
// they are installed, in their environment and in being traced; the probe
// prints the library's message. Then the same explanation as a table over
// reasons and facts no installed program can show here.

#include <sys/ptrace.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "client/lib/refusal_explanation.h"
#include "installed_programs.h"
#include "orvel/device_helper_client.h"
#include "private_system_bus.h"

namespace {

using namespace std::chrono_literals;
using ovtest::ChildProcess;
namespace fs = std::filesystem;

// Used both as the daemon's --team argument and as the team in factsOf, so the facts describe a
// program of the daemon's own team.
const std::string kTeam = "ORVELTEST";
// The first half is what client_probe's main prints for a DeviceHelperError ("error CODE: "); the
// rest is the start of the library's own message, which the table test further down checks alone.
const std::string kRefused = "error not admitted: the daemon refused this program: ";
// Both lists are matched word for word inside the message, so the order of the names and the "or"
// count as much as the names.
const std::string kReleaseList = "com.orvel.kit-demo, com.orvel.orvelphotodesk or com.orvel.photodesk";
const std::string kDevelopmentList = "kit_demo_app, ORVELPhotoDesk or PhotoDesk";

// `message` holds each of `parts`, in that order.
void expectSaysInOrder(const std::string& message, const std::vector<std::string>& parts, const std::string& what)
{
    // The search resumes after the end of the last match, so a part can't be satisfied by text
    // that an earlier part has used. After a miss the position stays put, and the remaining parts
    // are still looked for and reported.
    std::size_t at = 0;
    for (const std::string& part : parts) {
        const std::size_t found = message.find(part, at);
        EXPECT_NE(found, std::string::npos) << what << ": wanted " << part << "\ngot: " << message;
        at = found == std::string::npos ? at : found + part.size();
    }
}

// The words of the daemon's reasons, which the user never sees.
void expectThisPlatformsWords(const std::string& message)
{
    // The daemon's reasons do contain some of these ("client code signature is invalid"), so
    // finding one means the reason was passed on instead of being explained. The match is
    // case-sensitive.
    for (const char* foreign : {"signature", "signing", "XPC", "Team ID"}) {
        EXPECT_EQ(message.find(foreign), std::string::npos) << message;
    }
}

// What is done to the program or its start, apart from the choice of the probe variant. Values
// without a case of their own in the test's switch get the normal installation.
enum class Tweak {
    None,
    Preload,  // started with LD_PRELOAD set
    WritableDirectory,  // installed in a directory every account may write
    Temporary,  // run from a private directory under /tmp
    Traced,  // a tracer attaches before its first call
};

struct RefusalCase {
    const char* name;
    std::string program;
    // Empty starts the daemon without --team; otherwise this is the team it is given.
    std::string daemonTeam;
    Tweak tweak;
    // What the message names, in order; "{installed}" and "{tracer}" stand
    // for the installed programs' directory and the test's pid.
    std::vector<std::string> says;
};

// GoogleTest finds this by argument-dependent lookup and uses it when it prints the parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string placed(std::string text, const std::string& installed)
{
    // The pid is this process's because the test itself calls ptrace and so is the tracer that the
    // message names.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{installed}", installed},
                                     std::pair<std::string, std::string>{"{tracer}", std::to_string(::getpid())}}) {
        // The search goes on behind the inserted value, so a value that contained its own
        // placeholder could not loop forever. With pid 4321, the eight characters of "{tracer}"
        // become four and the search resumes four characters on.
        for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

class ClientRefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    static void SetUpTestSuite()
    {
        // Without root bus_ stays null, and SetUp takes that as the sign to skip. One bus serves
        // all cases, while each case starts a daemon of its own; the address goes into this
        // process's environment for the children to find.
        if (::geteuid() == 0) {
            bus_ = new ovtest::PrivateSystemBus();
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        }
    }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override
    {
        // The skip has to happen here: a skip in SetUp keeps the test body from running, and the
        // body relies on the bus and on root's rights.
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root";
        }
    }

    static ovtest::PrivateSystemBus* bus_;
};

ovtest::PrivateSystemBus* ClientRefusalTest::bus_ = nullptr;

// Each case runs one daemon and one probe. The probe stops at "ready" before its first call, which
// leaves a moment to attach a tracer; "go" then triggers the call and its refusal.
TEST_P(ClientRefusalTest, TheMessageNamesTheCauseInTermsOfTheExecutable)
{
    const RefusalCase& c = GetParam();
    // Taken out of both children's environments, so that a preload or sanitizer setting of the
    // test run doesn't become a second cause for refusal. The Preload case puts two of them back
    // on purpose.
    const std::vector<std::string> clean = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "ASAN_OPTIONS"};
    std::vector<std::string> daemonArgv = {OV_BUS_TEST_DAEMON};
    if (!c.daemonTeam.empty()) {
        daemonArgv.insert(daemonArgv.end(), {"--team", c.daemonTeam});
    }
    ChildProcess daemon(daemonArgv, clean);
    // The probe must not make its call before the daemon is up, or the outcome would be a missing
    // daemon and not a refusal.
    ASSERT_TRUE(daemon.readLineStartingWith("ready ", 10s));

    ovtest::InstalledPrograms installed;
    std::string program;
    std::string temporary;
    switch (c.tweak) {
    case Tweak::WritableDirectory:
        // The mode 0777 belongs to the "writable" subdirectory, and the expected message quotes
        // both the directory and the mode.
        program = installed.install(c.program, "writable", 0777);
        break;
    case Tweak::Temporary: {
        char pattern[] = "/tmp/ov-client-probe.XXXXXX";
        // mkdtemp creates the directory with mode 0700, so the directory itself is not open to
        // others. The message must therefore come from looking further up, at /tmp with its mode
        // 1777.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        temporary = pattern;
        program = temporary + "/" + fs::path(c.program).filename().string();
        fs::copy_file(c.program, program);
        fs::permissions(program, fs::perms(0755));
        break;
    }
    default:
        program = installed.install(c.program);
    }
    std::vector<std::string> set;
    if (c.tweak == Tweak::Preload) {
        // The library hardly matters: the C library's own libm loads without changing the probe,
        // and the case is about the variable being set.
        set.push_back("LD_PRELOAD=libm.so.6");
        // An AddressSanitizer build refuses a preload ahead of its runtime.
        set.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    ChildProcess probe({program, "version"}, clean, set, true);
    ASSERT_TRUE(probe.readLineStartingWith("ready", 10s));
    if (c.tweak == Tweak::Traced) {
        // PTRACE_SEIZE attaches without stopping the probe, so it can still read "go" and answer.
        // PTRACE_ATTACH would stop it, and the wait for its answer would time out. The test never
        // detaches, so the tracer is still there when the daemon looks.
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, probe.pid(), nullptr, nullptr), 0) << "cannot trace the probe";
    }
    // Its first call: the daemon looks at the program now.
    const std::optional<std::string> outcome = probe.ask("go", 10s);
    ASSERT_TRUE(outcome) << c.name;
    // An admitted probe would print "version V" instead and fail here.
    ASSERT_EQ(outcome->rfind(kRefused, 0), 0u) << *outcome;
    std::vector<std::string> says;
    // The placeholders are filled in only now, because the case table is built before the
    // installation directory exists.
    for (const std::string& part : c.says) {
        says.push_back(placed(part, installed.directory()));
    }
    expectSaysInOrder(*outcome, says, c.name);
    expectThisPlatformsWords(*outcome);
    // client_probe returns 1 after printing a library error.
    EXPECT_EQ(probe.finish().first, 1);
    if (!temporary.empty()) {
        fs::remove_all(temporary);
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. An empty team stands for a daemon without --team, kTeam for one that the
// messages call a release build.
INSTANTIATE_TEST_SUITE_P(
    Clients, ClientRefusalTest,
    ::testing::Values(
        RefusalCase{"NoIdentityNote",
                    OV_PROBE_UNNAMED,
                    "",
                    Tweak::None,
                    {"its executable {installed}/client_probe_unnamed carries no identity note: build it with "
                     "orvel_embed_client_identity (share/orvel/cmake/OrvelClientIdentity.cmake) with the IDENTIFIER " +
                     kReleaseList + " (a development build of the daemon also admits " + kDevelopmentList + ")"}},
        RefusalCase{"IdentifierNotAdmitted",
                    OV_PROBE_UNKNOWN,
                    kTeam,
                    Tweak::None,
                    {"its identity note names 'com.orvel.unknown-app', which the daemon does not admit: build it "
                     "with the IDENTIFIER " +
                     kReleaseList}},
        RefusalCase{"DevelopmentIdentifierAtAReleaseDaemon",
                    OV_PROBE_DEVELOPMENT,
                    kTeam,
                    Tweak::None,
                    {"its identity note names 'PhotoDesk', a development identifier that only a development build "
                     "of the daemon admits, and this daemon is a release build: build it with the IDENTIFIER " +
                     kReleaseList}},
        RefusalCase{"AnotherTeam",
                    OV_PROBE_OTHER_TEAM,
                    kTeam,
                    Tweak::None,
                    {"its identity note carries the team 'OTHERTEAM', not the daemon's: build it with "
                     "orvel_embed_client_identity",
                     "TEAM set to the daemon's team (the ORVEL_TEAM_ID the daemon was built with)"}},
        RefusalCase{"NoTeam",
                    OV_PROBE_TEAMLESS,
                    kTeam,
                    Tweak::None,
                    {"its identity note carries no team, and this daemon admits only programs of its own team"}},
        RefusalCase{"WritableDirectory",
                    OV_PROBE_TEAMED,
                    "",
                    Tweak::WritableDirectory,
                    {"the directory {installed}/writable above its executable is writable by others (mode 0777): "
                     "install it where only root may write"}},
        RefusalCase{"RunFromTmp",
                    OV_PROBE_TEAMED,
                    kTeam,
                    Tweak::Temporary,
                    {"the directory /tmp above its executable is writable by others (mode 1777)"}},
        RefusalCase{"LoaderPreloadAtAReleaseDaemon",
                    OV_PROBE_TEAMED,
                    kTeam,
                    Tweak::Preload,
                    {"it was started with LD_PRELOAD set: start it without LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH"}},
        RefusalCase{"TracedAtAReleaseDaemon",
                    OV_PROBE_TEAMED,
                    kTeam,
                    Tweak::Traced,
                    {"a tracer (process {tracer}) is attached to it: run it without a debugger or tracer"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- the explanation over reasons and facts

orvel::ProcessFacts factsOf(const std::string& executable)
{
    // Facts with an admitted identifier and the daemon's team, and no fault set, so that a row
    // shows only what it changes.
    orvel::ProcessFacts facts;
    facts.executable = executable;
    facts.identifier = "com.orvel.kit-demo";
    facts.team = kTeam;
    return facts;
}

TEST(RefusalExplanation, EachReasonAndFlagNamesItsCause)
{
    const std::string app = "/usr/bin/app";
    orvel::ProcessFacts plain = factsOf(app);
    orvel::ProcessFacts groupWritable = plain;
    // Mode 0775 gives write permission to the group but not to others, so the message must say "by
    // its group".
    groupWritable.notRootsAlone = orvel::ProcessFacts::Place{"/opt/apps", false, 0, 0775};
    orvel::ProcessFacts unreadableNote = plain;
    // EBADMSG is what the message has to turn into "malformed".
    unreadableNote.noteError = EBADMSG;
    orvel::ProcessFacts twoVariables = plain;
    twoVariables.loaderVariables = {"LD_PRELOAD", "LD_LIBRARY_PATH"};
    orvel::ProcessFacts releaseIdentifier = plain;

    // Builds a reason in the daemon's wording, with the flags as hexadecimal digits without 0x. In
    // the rows below, flags ending in 0 expect "replaced or deleted" and flags ending in 1 expect
    // another cause.
    auto invalidWith = [](int status, const char* flags, const char* error) {
        char text[256];
        std::snprintf(text, sizeof text, "client code signature is invalid (status=%d, dynamic=0x%s, error=%s)", status,
                      flags, error);
        return std::string(text);
    };
    struct Row {
        const char* what;
        std::string reason;
        orvel::ProcessFacts facts;
        std::vector<std::string> says;  // in order
    };
    // Several rows pair a reason with plain facts, so the cause must come from the reason alone.
    // In the traced row the facts hold no tracer, so the message speaks in the past tense and
    // names no process. The last row's unknown reason must come through unchanged.
    const Row rows[] = {
        {"no process to look at",
         "cannot resolve client code signature",
         plain,
         {"the daemon could not look at this process", "try again"}},
        {"replaced on disk (valid missing)",
         invalidWith(116, "30010000", "executable /usr/bin/app was replaced"),
         plain,
         {"its executable /usr/bin/app was replaced or deleted on disk after it started: start it again"}},
        {"not root's alone and replaced: both named",
         invalidWith(2, "00010000", ""),
         groupWritable,
         {"the directory /opt/apps above its executable is writable by its group (mode 0775)",
          "; and its executable /usr/bin/app was replaced or deleted"}},
        {"every flag right: the note could not be read",
         invalidWith(0, "20010001", ""),
         unreadableNote,
         {"could not read the identity note of its executable /usr/bin/app (its identity note or section table is "
          "malformed)"}},
        {"two loader variables",
         invalidWith(0, "20000001", ""),
         twoVariables,
         {"it was started with LD_PRELOAD and LD_LIBRARY_PATH set"}},
        {"traced, the tracer gone since",
         invalidWith(0, "30010001", ""),
         plain,
         {"a debugger or tracer was attached to it when the daemon looked"}},
        {"a release identifier refused",
         "client signing identifier is not allowed",
         releaseIdentifier,
         {"the daemon did not admit the identifier 'com.orvel.kit-demo'", "start it again"}},
        {"a reason of another daemon",
         "not on a Tuesday",
         plain,
         {"the daemon refused this program: not on a Tuesday"}},
    };
    for (const Row& row : rows) {
        const std::string message = orvel::explainRefusal(row.reason, row.facts);
        EXPECT_EQ(message.rfind("the daemon refused this program: ", 0), 0u) << row.what << ": " << message;
        expectSaysInOrder(message, row.says, row.what);
        // A reason the library doesn't know is repeated in the daemon's own words, so the check on
        // wording is left out. The row is picked by its label, and both texts must change
        // together.
        if (std::string(row.what) != "a reason of another daemon") {
            expectThisPlatformsWords(message);
        }
    }
}

// This process, as the daemon would see it: the test binary runs from the
// build tree, with or without a tracer.
TEST(RefusalExplanation, ThisProcessIsLookedAtAsTheDaemonLooks)
{
    const orvel::ProcessFacts facts = orvel::inspectThisProcess();
    EXPECT_EQ(facts.executable, fs::read_symlink("/proc/self/exe").string());
    // A missing note is not an error: the identifier is empty while noteError stays 0, unlike the
    // unreadable note in the table above.
    EXPECT_FALSE(facts.identifier) << "the test carries no identity note";
    EXPECT_EQ(facts.noteError, 0);
    EXPECT_TRUE(facts.environmentRead);
    // The test may itself run under a preload, so the expectation follows the environment and is
    // checked both ways.
    const bool preloaded = std::getenv("LD_PRELOAD") != nullptr;
    EXPECT_EQ(std::find(facts.loaderVariables.begin(), facts.loaderVariables.end(), "LD_PRELOAD") !=
                  facts.loaderVariables.end(),
              preloaded);
}

TEST(LeaseInfo, TheDeviceIdOfAKey)
{
    // Keys hold vendor and product in decimal, ids in four hexadecimal digits: 1276 is 04fc and
    // 23041 is 5a01. Only the first two colons separate, so a serial may contain more. An empty
    // serial drops its colon, but a missing second colon, a non-decimal number, a negative one or
    // one above 65535 gives an empty id.
    const std::pair<std::string, std::string> rows[] = {
        {"1276:23041:VCAM0001", "04fc:5a01:VCAM0001"},
        {"1276:23041:", "04fc:5a01"},
        {"1276:23041:A:B", "04fc:5a01:A:B"},
        {"0:1:x", "0000:0001:x"},
        {"65536:1:x", ""},
        {"-1:1:x", ""},
        {"04fc:5a01:VCAM0001", ""},
        {"1276:23041", ""},
        {"1276", ""},
        {"", ""},
    };
    for (const auto& [key, id] : rows) {
        orvel::LeaseInfo lease;
        lease.deviceKey = key;
        EXPECT_EQ(lease.deviceId(), id) << key;
    }
}

}  // namespace
