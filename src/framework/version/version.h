#pragma once
// The daemon's version and build: the project's version, logged at start-up
// and answered to clients asking for it (one constant for both, so they can
// never disagree), and the team the build belongs to.

#include <string>

namespace device_daemon {

inline constexpr const char* kDeviceHelperVersion = OV_DEVICE_HELPER_VERSION;

// The build's team (ORVEL_TEAM_ID). Empty: a development build, whose
// admission also admits the development identifiers and skips the hardened
// runtime and debugger checks.
inline constexpr const char* kDaemonTeam = OV_DAEMON_TEAM_ID;

// What kind of build this is, in the words of the start-up log and
// GetVersion's log line.
inline std::string buildDescription()
{
    if (kDaemonTeam[0] == '\0') {
        return "development build (no team: the development identifiers are admitted, the hardened-runtime and "
               "debugger checks are skipped)";
    }
    return std::string("release build for team ") + kDaemonTeam;
}

}  // namespace device_daemon
