#pragma once
// The ctrl subcommand: a camera's standard controls by name (list, get NAME,
// set NAME=VALUE, checked against the camera's own limits), and the raw form
// by unit and selector for any control.

#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace devicectl {

extern const char* const kCtrlHelp;

int runCtrl(const Context& ctx, const std::vector<std::string>& words);

// The raw form: ctrl get [DEVICE] UNIT SEL, ctrl set [DEVICE] UNIT SEL BYTES
// (in commands.cpp).
int runRawControl(const Context& ctx, const std::vector<std::string>& words);

// The names of the controls of DEVICE (or the only camera), for completion;
// empty when the camera cannot be opened.
std::vector<std::string> controlNamesFor(const std::optional<std::string>& device);

}  // namespace devicectl
