// Admission of client connections: every accepting and every rejecting path,
// with and without a daemon team, the reasons and the lines logged, and the
// clean-up of an invalidated connection.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device_daemon/front/device_helper_bus_listener.h"
#include "app/process/device_daemon/front/device_helper_bus_service.h"
#include "app/process/device_daemon/front/device_lease_coordinator.h"
#include "framework/version/version.h"
#include "platform/worker_pool.h"
#include "support/front_test_support.h"

namespace {

using device_daemon::BusPeer;
using device_daemon::DeviceHelperBusListener;
using front_test::ChosenIdentity;
using front_test::LogLines;
using front_test::RecordingProxy;
using front_test::signedClient;
using ov::platform::CodeIdentity;
using ClientCode = CodeIdentity::ClientCode;

// The dynamic= values in the expected reasons are these bits ORed together. The team's release
// client carries 0x20010001: valid 0x1, hardened 0x10000 and signed 0x20000000. Setting debugged
// adds 0x10000000 and gives 0x30010001.
constexpr std::uint32_t kValid = CodeIdentity::kCsValid;
constexpr std::uint32_t kSigned = CodeIdentity::kCsSigned;
constexpr std::uint32_t kHardened = CodeIdentity::kCsHardened;
constexpr std::uint32_t kDebugged = CodeIdentity::kCsDebugged;

const std::string kTeam = "TEAMA1B2C3";
// The expected log lines spell this pid out as pid=4242, so a change here has to be made in those
// literals too.
constexpr pid_t kPid = 4242;

// One connection attempt and its expected outcome. An empty reason doubles as the switch that
// makes the test expect admission, so a rejecting row must carry its full reason text.
struct AdmissionCase {
  const char *name;
  std::string daemonTeam;
  std::optional<ClientCode> code;      // none: no process behind the pid
  std::string reason;                  // "" when admitted
  std::vector<std::string> extraLines; // logged before the verdict
};

// Parameters print as their name in test listings.
void PrintTo(const AdmissionCase &c, std::ostream *out) { *out << c.name; }

// Takes the code by value and returns the changed copy, so many rows can start from the same base
// client without affecting each other. The change is a plain function pointer, so the lambdas
// passed in cannot capture and can use only their argument and namespace constants such as kValid.
ClientCode with(ClientCode code, void (*change)(ClientCode &)) {
  change(code);
  return code;
}

// The rows pin the order of the checks as well as their results: the code must resolve, then its
// flags must be acceptable, then the identifier must be known, then the team must match. Rows with
// two faults show which check speaks first; an unknown identifier from OTHERTEAM, for instance, is
// refused for the identifier.
std::vector<AdmissionCase> admissionCases() {
  // Base of most rows for a daemon with a team. It is admitted unchanged, so when a row alters one
  // property, that property is what causes the rejection.
  const ClientCode photodesk = signedClient("com.orvel.photodesk", kTeam);
  // Base of the rows for a daemon without a team: no team of its own and no hardened bit, so its
  // flags are 0x20000001. A daemon with a team would refuse its identifier, as the
  // developmentIdentifierWithTeam row shows.
  const ClientCode adHoc =
      with(signedClient("PhotoDesk", ""),
           [](ClientCode &c) { c.flags = kValid | kSigned; });
  // Ends in a space because each row appends the details in parentheses: status and error repeat
  // validityStatus and validityError, and dynamic is the flags in eight hex digits. infoStatus is
  // not among them, so the infoUnreadable row is refused with an ordinary-looking 0x20010001.
  const std::string invalid = "client code signature is invalid ";
  return {
      {"unresolvable",
       kTeam,
       std::nullopt,
       "cannot resolve client code signature",
       {}},
      {"unresolvableNoTeam",
       "",
       std::nullopt,
       "cannot resolve client code signature",
       {}},
      // Daemon with a team.
      {"releaseClientOfTheTeam", kTeam, photodesk, "", {}},
      {"kitDemoOfTheTeam",
       kTeam,
       signedClient("com.orvel.kit-demo", kTeam),
       "",
       {}},
      {"orvelPhotodeskOfTheTeam",
       kTeam,
       signedClient("com.orvel.orvelphotodesk", kTeam),
       "",
       {}},
      {"debugged",
       kTeam,
       with(photodesk, [](ClientCode &c) { c.flags |= kDebugged; }),
       invalid + "(status=0, dynamic=0x30010001, error=)",
       {}},
      {"notHardened",
       kTeam,
       with(photodesk, [](ClientCode &c) { c.flags &= ~kHardened; }),
       invalid + "(status=0, dynamic=0x20000001, error=)",
       {}},
      {"notValid",
       kTeam,
       with(photodesk,
            [](ClientCode &c) {
              // With the valid bit cleared, the status and error text become part of the rejection
              // reason. Compare validityFailedFlagsValid, where a failing status with the bit
              // still set only adds a log line.
              c.flags &= ~kValid;
              c.validityStatus = 2;
              c.validityError = "the executable was deleted";
            }),
       invalid +
           "(status=2, dynamic=0x20010000, error=the executable was deleted)",
       {}},
      {"notSigned",
       kTeam,
       with(photodesk, [](ClientCode &c) { c.flags &= ~kSigned; }),
       invalid + "(status=0, dynamic=0x00010001, error=)",
       {}},
      {"infoUnreadable",
       kTeam,
       with(photodesk, [](ClientCode &c) { c.infoStatus = 13; }),
       invalid + "(status=0, dynamic=0x20010001, error=)",
       {}},
      // Invalid signature is decided before the identifier.
      {"invalidAndUnknown",
       kTeam,
       with(signedClient("com.example.other", kTeam),
            [](ClientCode &c) { c.flags = 0; }),
       invalid + "(status=0, dynamic=0x00000000, error=)",
       {}},
      {"developmentIdentifierWithTeam",
       kTeam,
       signedClient("PhotoDesk", kTeam),
       "client signing identifier is not allowed",
       {}},
      {"unknownIdentifier",
       kTeam,
       signedClient("com.example.other", kTeam),
       "client signing identifier is not allowed",
       {}},
      {"missingIdentifier",
       kTeam,
       with(photodesk, [](ClientCode &c) { c.identifier.reset(); }),
       "client signing identifier is not allowed",
       {}},
      {"caseMatters",
       kTeam,
       signedClient("com.orvel.PhotoDesk", kTeam),
       "client signing identifier is not allowed",
       {}},
      // The identifier is decided before the team.
      {"unknownIdentifierOtherTeam",
       kTeam,
       signedClient("com.example.other", "OTHERTEAM"),
       "client signing identifier is not allowed",
       {}},
      {"otherTeam",
       kTeam,
       signedClient("com.orvel.photodesk", "OTHERTEAM"),
       "client and helper Team IDs do not match",
       {}},
      {"noTeam",
       kTeam,
       signedClient("com.orvel.photodesk", ""),
       "client and helper Team IDs do not match",
       {}},
      {"emptyTeam",
       kTeam,
       with(photodesk, [](ClientCode &c) { c.team = std::string(); }),
       "client and helper Team IDs do not match",
       {}},
      {"teamPrefix",
       kTeam,
       signedClient("com.orvel.photodesk", kTeam + "X"),
       "client and helper Team IDs do not match",
       {}},
      // A failed validity check alone rejects nobody: the flags decide.
      {"validityFailedFlagsValid",
       kTeam,
       with(photodesk,
            [](ClientCode &c) {
              // The flags stay 0x20010001, so the client is admitted and the status 116 shows up
              // only in the extra log line. The error text is not part of that line.
              c.validityStatus = 116;
              c.validityError = "stale";
            }),
       "",
       {"[DeviceHelperXpcListener] SecCodeCheckValidity returned 116 for "
        "pid=4242; using valid kernel "
        "code-signing state 0x20010001"}},
      {"validityFailedThenTeamMismatch",
       kTeam,
       with(signedClient("com.orvel.photodesk", "OTHERTEAM"),
            [](ClientCode &c) { c.validityStatus = 1; }),
       "client and helper Team IDs do not match",
       {"[DeviceHelperXpcListener] SecCodeCheckValidity returned 1 for "
        "pid=4242; using valid kernel "
        "code-signing state 0x20010001"}},
      // Development build: no team, development identifiers admitted, team
      // and hardened runtime not looked at.
      {"adHocDevelopmentClient", "", adHoc, "", {}},
      {"kitDemoApp",
       "",
       with(adHoc, [](ClientCode &c) { c.identifier = "kit_demo_app"; }),
       "",
       {}},
      {"orvelPhotoDeskDevelopment",
       "",
       with(adHoc, [](ClientCode &c) { c.identifier = "ORVELPhotoDesk"; }),
       "",
       {}},
      {"releaseIdentifierNoTeam",
       "",
       with(adHoc, [](ClientCode &c) { c.identifier = "com.orvel.photodesk"; }),
       "",
       {}},
      {"debuggedNoTeam",
       "",
       with(adHoc, [](ClientCode &c) { c.flags |= kDebugged; }),
       "",
       {}},
      {"anyClientTeamNoTeam",
       "",
       with(adHoc, [](ClientCode &c) { c.team = "WHATEVER"; }),
       "",
       {}},
      {"notSignedNoTeam",
       "",
       with(adHoc, [](ClientCode &c) { c.flags = kValid; }),
       invalid + "(status=0, dynamic=0x00000001, error=)",
       {}},
      {"notValidNoTeam",
       "",
       with(adHoc, [](ClientCode &c) { c.flags = kSigned; }),
       invalid + "(status=0, dynamic=0x20000000, error=)",
       {}},
      {"unknownNoTeam",
       "",
       with(adHoc, [](ClientCode &c) { c.identifier = "com.example.other"; }),
       "client signing identifier is not allowed",
       {}},
      {"missingIdentifierNoTeam",
       "",
       with(adHoc, [](ClientCode &c) { c.identifier.reset(); }),
       "client signing identifier is not allowed",
       {}},
  };
}

// GoogleTest builds a new fixture for each row, so no row sees a service or pool used by another.
// The listener is a local of the test body and is therefore destroyed before these members, which
// it is given.
class AdmissionTest : public ::testing::TestWithParam<AdmissionCase> {
protected:
  device_helper::DeviceHelperServiceImpl impl;
  ov::platform::WorkerPool framePool{"test-frames", 2,
                                     std::chrono::milliseconds(100)};
  ov::platform::WorkerPool openPool{"test-opens", 2,
                                    std::chrono::milliseconds(100)};
  front_test::ChosenCameraAuthority cameraAuthority;
};

// Runs one row through the listener and compares the complete log, not just the verdict, so an
// additional, missing or reordered line fails the row.
TEST_P(AdmissionTest, DecidesAndLogs) {
  const AdmissionCase &c = GetParam();
  ChosenIdentity identity(c.daemonTeam);
  // Leaving kPid unset in the identity is how the unresolvable rows get a process whose code
  // cannot be found.
  if (c.code)
    identity.set(kPid, *c.code);
  DeviceHelperBusListener listener(impl, identity, framePool, openPool, cameraAuthority);
  BusPeer peer{":1.7", kPid, 1000, 1000, {}};

  LogLines log;
  const DeviceHelperBusListener::Admission admission =
      listener.shouldAcceptNewConnection(peer,
                                         std::make_shared<RecordingProxy>());

  // The extra lines come first because the validity message is logged before the accept or reject
  // line.
  std::vector<std::string> expected = c.extraLines;
  // The log shows "(null)" both when no code was resolved and when the code has no identifier, as
  // in the missingIdentifier row.
  const std::string id =
      c.code && c.code->identifier ? *c.code->identifier : "(null)";
  if (c.reason.empty()) {
    // Has to be an ASSERT, since the lines below dereference the service.
    ASSERT_NE(admission.service, nullptr);
    EXPECT_EQ(admission.reason, "");
    // This call logs a line of its own, which is expected below. Calling getVersion a second time
    // here would add another line and break the comparison at the end.
    EXPECT_EQ(admission.service->getVersion(), "1.1.0.2");
    EXPECT_EQ(admission.service->peer().uniqueName, ":1.7");
    expected.push_back(
        "[DeviceHelperXpcListener] Accepting XPC connection pid=4242 id=" + id);
    // The call's own line, with the build's kind.
    expected.push_back("[XPCService] getVersion: 1.1.0.2, " + device_daemon::buildDescription());
  } else {
    // A refused client gets no service object, and the reason handed back is the same text that
    // ends the log line.
    EXPECT_EQ(admission.service, nullptr);
    EXPECT_EQ(admission.reason, c.reason);
    expected.push_back(
        "[DeviceHelperXpcListener] Rejecting XPC connection pid=4242 id=" + id +
        " reason=" + c.reason);
  }
  EXPECT_EQ(log.all(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdmissionTest, ::testing::ValuesIn(admissionCases()),
    [](const ::testing::TestParamInfo<AdmissionCase> &info) {
      // GoogleTest accepts only letters, digits and underscores here and requires the names to be
      // unique, so a new row's name must follow that.
      return info.param.name;
    });

// Calls the static identifier check directly, without a listener or a signature, once with
// development identifiers allowed and once without.
TEST(KnownClientIdentifierTest, ReleaseSetAlwaysDevelopmentSetOnlyWhenAllowed) {
  struct Case {
    std::optional<std::string> identifier;
    bool release;     // known without development
    bool development; // known with development
  };
  // The near misses show that the match is exact: "photodesk" differs from "PhotoDesk" only in
  // case, and one row only by a trailing space. An empty identifier and an absent one are both
  // unknown.
  const std::vector<Case> cases = {
      {"com.orvel.kit-demo", true, true},
      {"com.orvel.orvelphotodesk", true, true},
      {"com.orvel.photodesk", true, true},
      {"kit_demo_app", false, true},
      {"ORVELPhotoDesk", false, true},
      {"PhotoDesk", false, true},
      {"photodesk", false, false},
      {"com.orvel.photodesk ", false, false},
      {"", false, false},
      {std::nullopt, false, false},
  };
  for (const Case &c : cases) {
    // The substitute text only labels a failure; the check itself receives the optional, so the
    // absent identifier is really tested as absent.
    const std::string name = c.identifier.value_or("(none)");
    EXPECT_EQ(
        DeviceHelperBusListener::IsKnownClientIdentifier(c.identifier, false),
        c.release)
        << name;
    EXPECT_EQ(
        DeviceHelperBusListener::IsKnownClientIdentifier(c.identifier, true),
        c.development)
        << name;
  }
}

TEST(ConnectionInvalidatedTest, LogsAndEndsTheConnectionsLeaseAndCallback) {
  device_helper::DeviceHelperServiceImpl impl;
  ov::platform::WorkerPool framePool{"test-frames", 2,
                                     std::chrono::milliseconds(100)};
  ov::platform::WorkerPool openPool{"test-opens", 2,
                                    std::chrono::milliseconds(100)};
  // The empty daemon team is what lets the development identifier "PhotoDesk" in; with kTeam here
  // the connection would be refused and there would be no service to invalidate.
  ChosenIdentity identity("");
  identity.set(kPid, signedClient("PhotoDesk", ""));
  front_test::ChosenCameraAuthority cameraAuthority;
  DeviceHelperBusListener listener(impl, identity, framePool, openPool, cameraAuthority);
  const auto service =
      listener
          .shouldAcceptNewConnection({":1.8", kPid, 1000, 1000, {}},
                                     std::make_shared<RecordingProxy>())
          .service;
  ASSERT_NE(service, nullptr);
  // Makes sure a lease really exists first; otherwise the empty query at the end would prove
  // nothing.
  ASSERT_FALSE(service->acquireDeviceLease("1276:1:A1", "usb").empty());

  // Created only after the admission, so the "Accepting" line logged there is not among the lines
  // compared below.
  LogLines log;
  listener.connectionInvalidated(*service);
  // The client took a lease but opened no device, so the clean-up reports no owned sessions.
  // Giving up the lease adds no line of its own.
  EXPECT_EQ(log.all(), (std::vector<std::string>{
                           "[DeviceHelperXpcListener] Client connection "
                           "invalidated — cleaning up owned sessions",
                           "[XPCService] cleanupOwnedSessions — no owned "
                           "sessions, callback cleared",
                       }));
  // An empty JSON object means no lease is left, so invalidating the connection released the one
  // acquired above without the client asking for it.
  EXPECT_EQ(device_daemon::deviceLeaseCoordinator().query(), "{}");
}

} // namespace
