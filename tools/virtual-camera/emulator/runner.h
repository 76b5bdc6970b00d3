// `orvel-virtual-camera run`: builds the emulated bus, runs a command under
// the umockdev preload with the control socket in its environment, and
// tears everything down when the command ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovtest::vcam {

struct RunOptions {
  std::optional<std::string> configFile;  // cameras to attach at start
  bool noCamera = false;                  // start with an empty bus
  std::optional<std::string> socketPath;  // the control socket; a private directory's otherwise
  std::vector<std::string> command;
};

// Exit status of the command (128 + signal if it was killed), 125 when the
// emulator itself fails, 126/127 when the command cannot be started.
int runUnderEmulator(const RunOptions& options);

inline constexpr int kEmulatorFailure = 125;

}  // namespace ovtest::vcam
