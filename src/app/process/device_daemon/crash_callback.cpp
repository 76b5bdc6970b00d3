// operator() is signal-safe code: on a crash it runs inside the signal
// handler. No allocation, no locks, no logging there.

#include "crash_callback.h"

#include <sys/stat.h>

#include "log_setup.h"

namespace device_daemon {

namespace {
constexpr mode_t kReadableByAll = 0644;
}

DeviceHelperCrashCallback::DeviceHelperCrashCallback(const std::string& logDir)
    : markerPath_(logDir + "/" + kCrashMarkerFileName)
{
}

bool DeviceHelperCrashCallback::operator()(const char* dumpPath, const char* /*minidumpId*/, void* /*context*/,
                                           bool succeeded) const
{
    if (succeeded && dumpPath != nullptr && dumpPath[0] != '\0') {
        (void)::chmod(dumpPath, kReadableByAll);
    }
    (void)::chmod(markerPath_.c_str(), kReadableByAll);
    return false;
}

}  // namespace device_daemon
