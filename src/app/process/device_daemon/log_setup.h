#pragma once
// Log directory and default logger of the daemon.
//
// The entry point calls setupLogging() first, on the main thread, before any
// other thread exists: it prepares the log directory with fixed permissions,
// sends the process's standard output and error into files there and installs
// the default logger "device_helper" that every other component logs through.
// Afterwards the logger and its sinks are thread-safe and shared by all
// threads; a line of level info or higher has reached the log files before the
// logging call returns.

#include <cstddef>
#include <string>

#include <spdlog/common.h>

#include "framework/version/version.h"

namespace device_daemon {

// The built-in log directory.
inline constexpr const char* kLogDir = OV_LOG_DIR;

// Names inside the log directory.
inline constexpr const char* kCrashDumpDirName = "crash_dumps";
inline constexpr const char* kMainLogFileName = "device_helper.log";
inline constexpr const char* kStdoutLogFileName = "device_helper_stdout.log";
inline constexpr const char* kStderrLogFileName = "device_helper_stderr.log";
inline constexpr const char* kCrashMarkerFileName = ".crash_marker";

// Main log rotation: a file grows to at most this many bytes, and this many
// rotated files are kept beside it (device_helper.1.log ... device_helper.3.log).
inline constexpr std::size_t kMainLogMaxBytes = 10'485'760;
inline constexpr std::size_t kMainLogMaxFiles = 3;

inline constexpr const char* kLoggerName = "device_helper";
inline constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] %v";

// The environment variable that chooses the log level.
inline constexpr const char* kLogLevelVariable = "ORVEL_LOG_LEVEL";

// What the daemon's options and environment choose for its log.
struct LogOptions {
    // The lowest level written: debug with --verbose, otherwise
    // ORVEL_LOG_LEVEL's "debug", "info" or "warning"; info when neither says.
    spdlog::level::level_enum level = spdlog::level::info;
    // An ORVEL_LOG_LEVEL value that is none of those three: the level is then
    // info, and the log says that the value was ignored.
    std::string ignoredLevel;
};

// The options for `verbose` (the --verbose switch) and ORVEL_LOG_LEVEL's
// value (null when it is not set).
LogOptions logOptionsFor(bool verbose, const char* levelVariable);

// Opens `path` for writing (create, append, mode 0644) and makes it descriptor
// `fd`. On failure writes "[DeviceHelperDaemon] Cannot open PATH for fd FD:
// ERROR" to the standard error in force and leaves `fd` as it was. Returns
// whether `fd` now writes to the file.
bool RedirectFdToFile(int fd, const char* path);

// Prepares `logDir` (normally kLogDir) and installs the default logger:
//  1. the log directory and its "crash_dumps" directory exist with mode 0755;
//  2. the three log files exist with mode 0644;
//  3. the crash marker, if there is one, gets mode 0644;
//  4. every regular file "*.dmp" (name of 5+ characters) in the dump directory
//     gets mode 0644; symbolic links and other kinds of entries are left alone;
//  5. descriptors 1 and 2 are redirected to the stdout and stderr log files,
//     which from then on rotate like the main log (10 MiB x 3, by renaming:
//     see platform/output_rotation.h);
//  6. stdout and stderr become unbuffered;
//  7. sinks: a colour console sink on standard error, then the rotating main
//     log (10 MiB x 3, no rotation at open); when the main log cannot be
//     opened, "[DeviceHelperDaemon] Cannot open log file PATH: ERROR" goes to
//     the standard error in force and logging continues on the console sink;
//     when standard error was the journal's stream before step 5 (the daemon
//     runs under systemd), a journal sink as well, and the system log's lines
//     go to the journal too (platform/journal.h);
//  8. logger "device_helper" with the daemon's pattern in local time becomes
//     the default logger; all loggers at `options.level`, flushed on info;
//  9. the "Starting up (pid=...)" and "Version: ..." lines, then the build's
//     kind ("This is a development build (...)" or "This is a release build
//     for team ..."), and what the options changed (the level, an ignored
//     ORVEL_LOG_LEVEL value, the journal); at debug, the log files' paths.
// Failures of steps 1 to 4 are ignored; the function never throws for a
// directory or file that cannot be prepared.
void setupLogging(const std::string& logDir, const LogOptions& options = {});

}  // namespace device_daemon
