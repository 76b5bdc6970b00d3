// Runs orvel-virtual-camera (or any program) for a test and collects its
// exit status and output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vcamtest {

struct ToolResult {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out;
  std::string err;
};

// `env` entries override (or, with an empty value, remove) variables of this
// process's environment.
ToolResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

std::string toolPath();

}  // namespace vcamtest
