#pragma once
// The bridge's log: the journal under the identifier "orvel-camera-bridge"
// (with each line's priority), and standard error as well unless standard
// error already is the journal (as under systemd, which says so in
// JOURNAL_STREAM). Without a journal (a container, a test), standard error
// alone. Installed as spdlog's default logger; call once, before any thread
// logs.

namespace bridge {

inline constexpr const char* kLogIdentifier = "orvel-camera-bridge";

void setupLogging(bool verbose);

}  // namespace bridge
