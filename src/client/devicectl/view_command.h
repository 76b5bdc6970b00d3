#pragma once
// The view subcommand: a camera's live stream in a window (SDL2).
//
// It lives in a module of its own, orvel-devicectl-view.so, that
// orvel-devicectl loads only to run it: SDL2 and the libraries it needs then
// cost the other subcommands nothing at start-up.

#include <string>
#include <vector>

#include "commands.h"

namespace devicectl {

// The help page (in orvel-devicectl).
extern const char* const kViewHelp;
// --help, or loads the module and runs the subcommand (in orvel-devicectl).
// Throws std::runtime_error when the module cannot be loaded.
int runViewModule(const Context& ctx, const std::vector<std::string>& words);

// The subcommand itself (in the module).
int runView(const Context& ctx, const std::vector<std::string>& words);

}  // namespace devicectl
