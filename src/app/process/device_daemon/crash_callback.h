#pragma once
// The daemon's crash callback, handed to crash::BreakpadHandler::Initialize
// by the entry point together with the dump directory (the log directory's
// "crash_dumps") and the process prefix below.

#include <string>

namespace device_daemon {

// Dumps are named after their id; the marker's process line then reads
// "device_daemon".
inline constexpr const char* kCrashDumpProcessPrefix = "device_daemon_";

// Runs after every dump, once the dump and the crash marker are written:
// makes the dump (when one was written) and the marker of the log directory
// readable by everyone (mode 0644), since both are created owner-only or
// under the daemon's umask. Returns false (the result is not used).
//
// On a crash it runs inside the signal handler: it only calls chmod(2).
class DeviceHelperCrashCallback {
public:
    // `logDir`: the daemon's log directory (the parent of the dump
    // directory), which holds ".crash_marker".
    explicit DeviceHelperCrashCallback(const std::string& logDir);

    bool operator()(const char* dumpPath, const char* minidumpId, void* context, bool succeeded) const;

private:
    std::string markerPath_;
};

}  // namespace device_daemon
