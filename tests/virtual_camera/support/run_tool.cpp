/*
 * Runs a program to its end through GLib, with an adjusted copy of the environment, and turns its
 * wait status into a single number.
 */
#include "support/run_tool.h"

#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

#include <glib.h>

namespace vcamtest {

std::string toolPath() {
  const char* path = std::getenv("ORVEL_VCAM_TOOL");
  // An empty variable counts as unset, so the path built in is used.
  return path && *path ? path : OV_VCAM_TOOL_PATH;
}

ToolResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<gchar*> args;
  for (const std::string& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  // GLib expects the argument list to end with a null pointer.
  args.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const auto& [name, value] : env)
    envp = value.empty() ? g_environ_unsetenv(envp, name.c_str()) : g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ok = g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                               &error);
  g_strfreev(envp);
  if (!ok) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot run " + argv[0] + ": " + message);
  }
  ToolResult result;
  // A normal exit gives its code; death by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  result.out = out ? out : "";
  result.err = err ? err : "";
  g_free(out);
  g_free(err);
  return result;
}

}  // namespace vcamtest
