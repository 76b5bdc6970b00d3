// orvel-virtual-camera: runs a command against emulated USB cameras.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/camera_config.h"
#include "common/camera_spec.h"
#include "common/protocol.h"
#include "emulator/ctl_command.h"
#include "emulator/runner.h"

namespace {

// Serves both as the LD_PRELOAD entry and as the name preloadLoaded looks up; if the two differed,
// the restarted process would not find its own preload.
constexpr const char* kPreload = "libumockdev-preload.so.0";
// Set just before the restart and inherited through it. Finding it while the library is still not
// mapped means the restart did not help, and main then stops instead of restarting forever.
constexpr const char* kReexecMarker = "ORVEL_VCAM_REEXEC";

// Variable names and exit statuses are written out as plain text here, so a change to the
// constants in the code has to be repeated by hand.
constexpr const char* kUsage = R"(Usage:
  orvel-virtual-camera run [--config FILE | --no-camera] [--socket PATH] [--verbose] -- COMMAND [ARG...]
  orvel-virtual-camera ctl [--socket PATH] COMMAND [ARG...]
  orvel-virtual-camera print-config
  orvel-virtual-camera --help

Emulated USB video cameras for programs that use libusb, libuvc and libudev,
with no camera and no USB on the machine.

run           Starts the emulated USB bus, attaches the cameras, runs COMMAND
              in it and exits with COMMAND's exit status (128 + N when it was
              killed by signal N). The cameras are gone when COMMAND ends;
              nothing is left behind.
  --config FILE   Cameras to attach at start (key file, one [camera NAME]
                  group each; see print-config). Without it one default
                  camera is attached.
  --no-camera     Start with no camera attached.
  --socket PATH   Put the control socket at PATH (a directory of the
                  emulator's own otherwise), for ctl from another shell.
  --verbose       Log what the emulator does to standard error.

ctl           Drives the cameras of a running emulator through its control
              socket: --socket PATH, or ORVEL_VCAM_SOCKET (set for COMMAND).
              CAMERA may be left out when one camera is attached.
  list                         the attached cameras
  button [CAMERA] [press|release|click]
                               the hardware button (click: press, 0.3 s, release)
  still [CAMERA] [N | --pair]  the next N frames are stills, or a still pair
  unplug [CAMERA]              unplug the camera
  replug [CAMERA]              plug an unplugged camera in again, as it was
  fault [CAMERA] NAME [KEY=VALUE...]
                               a fault (refuse-commit, fail-stream-starts,
                               stall-control, never-complete-urbs, payload-error,
                               truncate-frame, drop-end-of-frame, corrupt-jpeg,
                               unplug-mid-stream, refuse-negotiation,
                               refuse-stream-urbs, refuse-claim,
                               stall-set-interface) with count=,
                               passing=, duration-ms=, after-frames=,
                               keep-bytes=, start-failure=stall|no-data
  fault [CAMERA] clear [NAME]  clear one fault, or all
  stats [CAMERA]               what the camera has done

print-config  Prints the default camera as a configuration group, with
              every key, to start a configuration file from.

COMMAND runs with the umockdev preload library and these variables:
  ORVEL_VCAM_SOCKET   the control socket: add, remove, press and release the
                      button, request stills, set faults, read statistics
                      (the C++ test fixture vcam_fixture speaks it)
  UMOCKDEV_DIR        the emulated /sys and /dev

The default camera: vendor 0x04fc, product 0x5a01, MJPEG 1920x1080, 1280x720
and 640x480 and YUYV 640x480 and 1280x720, bulk streaming of generated frames
with a visible frame counter, the standard controls of a webcam (exposure,
focus, zoom, privacy, brightness, contrast, white balance, ...), the button
on unit 1 selector 3.

Exit status: COMMAND's, or 125 when the emulator fails, 126 when COMMAND
cannot be executed, 127 when it is not found.
)";

}  // namespace

#if defined(__SANITIZE_THREAD__)
// GLib, GIO and umockdev synchronise with their own futex-based locks, which
// ThreadSanitizer does not see (they are not instrumented): what they do
// across the umockdev worker thread and the main loop would be reported as
// races.
extern "C" const char* __tsan_default_suppressions() {
  // The runtime finds this function by its name, hence the C linkage, and reads the result as one
  // rule per line. called_from_lib makes it ignore intercepted calls that come from the named
  // library.
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libumockdev.so.0\n";
}
#endif

namespace {

int usageError(const std::string& message) {
  std::fprintf(stderr, "orvel-virtual-camera: %s\n(see orvel-virtual-camera --help)\n", message.c_str());
  return 2;
}

// The emulator runs under the umockdev preload itself (uevents are sent
// through it); if it was started without, it starts itself again with it.
[[noreturn]] void reexecUnderPreload(char** argv) {
  // An existing list is kept behind the umockdev library: "libfoo.so" becomes
  // "libumockdev-preload.so.0:libfoo.so". An empty value is treated like an unset one, so no stray
  // colon is added.
  const char* current = std::getenv("LD_PRELOAD");
  std::string preload = kPreload;
  if (current && *current) preload += std::string(":") + current;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // A sanitizer runtime must otherwise come first in the preload list.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept in front: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0". Coming last, the added option prevails over an
  // earlier value of the same name.
  std::string asanOptions = asan ? std::string(asan) + ":" : std::string();
  setenv("ASAN_OPTIONS", (asanOptions + "verify_asan_link_order=0").c_str(), 1);
  setenv(kReexecMarker, "1", 1);
  // Through the real path, so that the process keeps its name.
  char self[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the NUL. If it fails, n
  // is -1, self becomes the empty string and the link itself is executed.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  // argv is passed on unchanged, so the new process parses the same command line again. execv
  // returns only on failure, which makes the lines after it the error path.
  execv(n > 0 ? self : "/proc/self/exe", argv);
  std::fprintf(stderr, "orvel-virtual-camera: cannot restart under %s: %s\n", kPreload, std::strerror(errno));
  std::exit(ovtest::vcam::kEmulatorFailure);
}

// Whether the preload library is mapped into this process. (umockdev's own
// check looks at /sys and remembers its first answer, so it must not run
// before the testbed exists.)
bool preloadLoaded() {
  // RTLD_NOLOAD gives a handle only if the library is already mapped and never loads it. Loading
  // it at this point would be no substitute, since a preload has to be in place when the program's
  // symbols are bound.
  void* handle = dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  // The successful lookup added a reference; this gives it back and leaves the preloaded library
  // mapped.
  dlclose(handle);
  return true;
}

// Logs go to standard error, so they do not mix with what COMMAND writes to standard output. Call
// it once per process: spdlog registers the logger by name and throws on a second one with the
// same name.
void setUpLogging(bool verbose) {
  auto logger = spdlog::stderr_color_mt("orvel-virtual-camera");
  logger->set_pattern("%n: %v");
  spdlog::set_default_logger(logger);
  const char* level = std::getenv("ORVEL_VCAM_LOG");
  // --verbose beats ORVEL_VCAM_LOG, which beats the default of warnings and above. A level name
  // that spdlog does not know switches logging off.
  if (verbose) spdlog::set_level(spdlog::level::debug);
  else if (level) spdlog::set_level(spdlog::level::from_str(level));
  else spdlog::set_level(spdlog::level::warn);
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which stays valid for the whole run, so nothing is copied until an
  // option is stored.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("missing command");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args[0] == "print-config") {
    // Encodes a default-constructed spec, the same value the runner attaches when neither a file
    // nor --no-camera is given.
    std::fputs(ovtest::encodeCameraSpec(ovtest::CameraSpec{}, "default").c_str(), stdout);
    return 0;
  }
  // ctl only talks to another process through a socket, so it is dispatched before the preload
  // check and never causes a restart.
  if (args[0] == "ctl")
    return ovtest::vcam::runCtl(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] != "run") return usageError("unknown command '" + std::string(args[0]) + "'");

  ovtest::vcam::RunOptions options;
  bool verbose = false;
  size_t i = 1;
  // Only the first "--" ends the options; a later one belongs to COMMAND. For "run --verbose -- sh
  // -c ls" the loop stops at index 2 and the command becomes the three words after it.
  for (; i < args.size() && args[i] != "--"; ++i) {
    // The bound check keeps ++i inside the list: an option that needs a value but comes last falls
    // through to the unknown option error.
    if (args[i] == "--config" && i + 1 < args.size()) options.configFile = std::string(args[++i]);
    else if (args[i] == "--socket" && i + 1 < args.size())
      options.socketPath = std::string(args[++i]);
    else if (args[i] == "--no-camera") options.noCamera = true;
    else if (args[i] == "--verbose") verbose = true;
    else if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else return usageError("unknown option '" + std::string(args[i]) + "'");
  }
  // The first test means there was no "--" at all, the second that nothing followed it. The runner
  // relies on this, since it uses the first command word as the program.
  if (i >= args.size() || i + 1 == args.size()) return usageError("missing '-- COMMAND'");
  // Refused here because the runner looks at the file first and would silently ignore noCamera.
  if (options.configFile && options.noCamera) return usageError("--config and --no-camera exclude each other");
  for (++i; i < args.size(); ++i) options.command.emplace_back(args[i]);

  // Comes after parsing, so a usage error is reported without a restart. A process started without
  // the library gets here twice: once to restart, and once with the library mapped.
  if (!preloadLoaded()) {
    if (std::getenv(kReexecMarker)) {
      std::fprintf(stderr, "orvel-virtual-camera: %s did not load\n", kPreload);
      return ovtest::vcam::kEmulatorFailure;
    }
    reexecUnderPreload(argv);
  }
  // Removed before COMMAND inherits the environment; otherwise an emulator started inside it
  // without the preload would believe it had already restarted and give up.
  unsetenv(kReexecMarker);
  setUpLogging(verbose);
  try {
    // Exceptions from set-up, such as a control socket path that is too long, end as status 125
    // and stay apart from COMMAND's own status.
    return ovtest::vcam::runUnderEmulator(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvel-virtual-camera: %s\n", e.what());
    return ovtest::vcam::kEmulatorFailure;
  }
}
