/*
 * Sets up the bus, the cameras and the control socket, starts the command and runs the main loop
 * until that command exits. The same loop serves control requests and passes signals on, with the
 * Child record shared by the exit and signal callbacks. Cameras and socket exist before the
 * command starts, so it can use them at once. Teardown goes the other way: the server before the
 * registry it refers to, the socket directory last.
 */
#include "emulator/runner.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <glib-unix.h>
#include <glib.h>
#include <spdlog/spdlog.h>

#include "common/protocol.h"
#include "common/camera_config.h"
#include "emulator/camera_registry.h"
#include "emulator/control_server.h"
#include "emulator/testbed.h"

namespace ovtest::vcam {

namespace {

// A private directory for the control socket, removed with its content.
class SocketDirectory {
 public:
  SocketDirectory() {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("orvel-vcam-XXXXXX", &error);
    if (!dir) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot create a temporary directory: " + message);
    }
    path_ = dir;
    g_free(dir);
  }
  ~SocketDirectory() {
    // rmdir removes only an empty directory, so the socket goes first; if the server has already
    // unlinked it, this call just fails unnoticed.
    unlink(socket().c_str());
    rmdir(path_.c_str());
  }
  std::string socket() const { return path_ + "/control"; }

 private:
  std::string path_;
};

struct Child {
  GPid pid = 0;
  int status = 0;
  bool exited = false;
  GMainLoop* loop = nullptr;
};

void onChildExit(GPid, gint status, gpointer data) {
  auto* child = static_cast<Child*>(data);
  child->status = status;
  child->exited = true;
  g_main_loop_quit(child->loop);
}

gboolean forwardSignal(gpointer data) {
  auto* forward = static_cast<std::pair<Child*, int>*>(data);
  // A pid of 0 would signal the emulator's whole process group, and the pid of a child already
  // reaped may belong to another process.
  if (forward->first->pid > 0 && !forward->first->exited) kill(forward->first->pid, forward->second);
  return G_SOURCE_CONTINUE;
}

void childSetup(gpointer) {
  // The command goes when the emulator goes, even if it is killed.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// exit(3) gives 3, and death by SIGKILL (9) gives 137.
int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return kEmulatorFailure;
}

}  // namespace

int runUnderEmulator(const RunOptions& options) {
  std::vector<NamedCameraSpec> cameras;
  if (options.configFile) cameras = loadCameraConfig(*options.configFile);
  else if (!options.noCamera) cameras.push_back({"", CameraSpec{}});

  // Declared before the server so that it is destroyed after it, also when an exception leaves
  // this function.
  SocketDirectory socketDir;
  const std::string socketPath = options.socketPath.value_or(socketDir.socket());
  Testbed testbed;
  CameraRegistry registry(testbed);
  for (const NamedCameraSpec& camera : cameras) registry.add(camera.spec, camera.name);
  auto server = std::make_unique<ControlServer>(socketPath, registry);

  gchar** env = g_get_environ();
  env = g_environ_setenv(env, wire::kSocketEnv, socketPath.c_str(), TRUE);
  std::vector<gchar*> argv;
  for (const std::string& arg : options.command) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);

  // Signals are taken (and passed on once the command runs) before it starts.
  Child child;
  child.loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::unique_ptr<std::pair<Child*, int>>> forwards;
  std::vector<guint> signalSources;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Each pair has its own allocation because GLib keeps its address while the vector may still
    // grow and move its elements.
    forwards.push_back(std::make_unique<std::pair<Child*, int>>(&child, sig));
    signalSources.push_back(g_unix_signal_add(sig, forwardSignal, forwards.back().get()));
  }
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves the exit status for the child watch added below, which also fires if
  // the command has already ended by then. Without CHILD_INHERITS_STDIN the command would read
  // from /dev/null.
  const bool spawned = g_spawn_async(
      nullptr, argv.data(), env,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN),
      childSetup, nullptr, &child.pid, &error);
  g_strfreev(env);
  if (!spawned) {
    const bool missing = error->domain == G_SPAWN_ERROR && error->code == G_SPAWN_ERROR_NOENT;
    std::fprintf(stderr, "orvel-virtual-camera: cannot run %s: %s\n", argv[0], error->message);
    g_error_free(error);
    for (guint source : signalSources) g_source_remove(source);
    g_main_loop_unref(child.loop);
    return missing ? 127 : 126;
  }
  g_child_watch_add(child.pid, onChildExit, &child);

  g_main_loop_run(child.loop);
  for (guint source : signalSources) g_source_remove(source);
  g_main_loop_unref(child.loop);
  g_spawn_close_pid(child.pid);

  server.reset();
  registry.shutdown();
  return exitStatusOf(child.status);
}

}  // namespace ovtest::vcam
