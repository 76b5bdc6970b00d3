#pragma once
// What the build makes from the subcommands' own help pages, so that the
// manual page and the shell completion never say other than --help: the
// manual page's text (for txt2man) and the bash completion script. Also the
// words the completion script asks for while the user types (device ids,
// the camera's control names).

#include <ostream>
#include <string>
#include <vector>

namespace devicectl {

// orvel-devicectl(1) as flat text: the overview, then every subcommand's
// page as a subsection.
void writeManualText(std::ostream& out, const std::string& version);

// The bash completion script: subcommands and their options from the help
// pages; devices and control names asked for at completion time through
// `orvel-devicectl __complete devices|controls [DEVICE]`.
void writeBashCompletion(std::ostream& out);

// `__complete devices` or `__complete controls [DEVICE]`: one word a line;
// nothing when the daemon does not answer.
int runComplete(const std::vector<std::string>& words);

}  // namespace devicectl
