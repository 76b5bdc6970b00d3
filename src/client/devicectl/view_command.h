#pragma once
// The view subcommand: a camera's live stream in a window (SDL2).

#include <string>
#include <vector>

#include "commands.h"

namespace devicectl {

extern const char* const kViewHelp;
int runView(const Context& ctx, const std::vector<std::string>& words);

}  // namespace devicectl
