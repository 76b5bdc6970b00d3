#pragma once
// The system log of the inter-process front: printf-style lines sent to
// syslog(3) under the daemon's identifier (or, once sendSystemLogToJournal()
// is on, to the journal directly, with the device id of the line as a field)
// and, like the platform log the front was written for, the same line on
// standard error (which the daemon redirects into its log directory, rotated:
// see output_rotation.h).
//
// Thread rules: systemLog() may be called from any thread; lines from
// different threads never interleave. Observers are called on the logging
// thread with the observer lock held: they must not log themselves.

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace ov::platform {

// The identifier syslog(3) shows for the daemon's lines.
inline constexpr const char* kSystemLogIdentifier = "com.orvel.device-helper";

// Formats one line and writes it to syslog (or the journal) and standard
// error. A line longer than 4 KiB is cut. Any thread.
void systemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void systemLogV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Sends the lines to the journal (priority notice) instead of syslog(3): for
// a daemon under systemd, whose syslog lines would otherwise carry no device
// id field. Start-up, main thread.
void sendSystemLogToJournal(bool enabled);

// Receives every line (without the prefix) while it lives, in addition to
// syslog and standard error: for tests that check what the front logs, and
// for tools that mirror the lines. Any thread; several may exist at once.
class SystemLogObserver {
public:
    explicit SystemLogObserver(std::function<void(std::string_view line)> onLine);
    ~SystemLogObserver();
    SystemLogObserver(const SystemLogObserver&) = delete;
    SystemLogObserver& operator=(const SystemLogObserver&) = delete;

private:
    std::function<void(std::string_view)> onLine_;
};

}  // namespace ov::platform
