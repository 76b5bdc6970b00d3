// `orvel-virtual-camera ctl`: drives the cameras of a running emulator from a
// shell through its control socket (press the button, send stills, unplug
// and plug in again, set and clear faults, read statistics).
#pragma once

#include <string>
#include <vector>

namespace ovtest::vcam {

// `args`: the words after "ctl". Returns the exit status: 0 done, 1 the
// emulator refused or cannot be reached, 2 a usage error.
int runCtl(const std::vector<std::string>& args);

}  // namespace ovtest::vcam
