#pragma once
// Signal-safe code: the crash marker is written from the dump callback, which
// on a crash runs inside the signal handler. Nothing here may allocate, take a
// lock or log; text is built in fixed buffers on the stack.
//
// The crash marker: a small text file next to the dump directory that says
// when the last dump was written, by which process, where, and whether it
// succeeded. Six lines:
//   crash_time=YYYY-MM-DD HH:MM:SS   (local time)
//   process=NAME
//   pid=PID
//   dump_path=PATH
//   minidump_id=ID
//   succeeded=0|1

#include <sys/types.h>

#include <cstddef>
#include <ctime>

namespace crash {

inline constexpr const char* kCrashMarkerFileName = ".crash_marker";

// The whole record fits this buffer, its terminating NUL included. A record
// that would not fit is cut after the last line that fits whole: a reader
// never sees half a line (a path cut short).
inline constexpr std::size_t kCrashMarkerBufferSize = 2048;

// The marker's path for `dumpDirectory`: its parent directory plus
// "/.crash_marker". Trailing slashes are ignored; a directory without any
// slash has the current directory "." as its parent, one directly under "/"
// has "/". False when the path does not fit `capacity` (NUL included).
bool crashMarkerPath(const char* dumpDirectory, char* out, std::size_t capacity);

// A piece of text that is not NUL-terminated.
struct TextSpan {
    const char* text;
    std::size_t length;
};

// The process line's value for a dump-file prefix: the prefix without its
// trailing underscores, "main" when nothing is left or there is no prefix.
TextSpan crashMarkerProcessName(const char* processPrefix);

struct CrashMarkerRecord {
    const char* crashTime = "";  // "YYYY-MM-DD HH:MM:SS"
    const char* process = "";  // the prefix, as given (trailing underscores are removed here)
    pid_t pid = 0;
    const char* dumpDirectory = "";
    const char* minidumpId = "";  // empty when there is no dump id
    bool succeeded = false;
};

// Formats the six lines into `buffer` (kCrashMarkerBufferSize bytes, always
// NUL-terminated) and returns the record's length. The dump_path line holds
// the dump directory, a "/" unless it already ends with one, the id and
// ".dmp"; without an id, the directory alone.
std::size_t formatCrashMarker(const CrashMarkerRecord& record, char (&buffer)[kCrashMarkerBufferSize]);

// Saves the local time's current offset from UTC for formatCrashTime().
// Not signal-safe (it consults the time zone, which may read a file and takes
// the C library's time-zone lock): call it at start-up; Initialize and
// ForceReinstallSignalHandlers do.
void saveCrashTimeOffset();

// The current local time as "YYYY-MM-DD HH:MM:SS" (20 bytes with the NUL):
// the UTC time plus the offset saved at start-up, in plain arithmetic. No
// lock is taken (localtime_r would take the time-zone lock, which a crash
// inside localtime_r or tzset on another thread would have left held); the
// price is that a daylight-saving change after the last saveCrashTimeOffset()
// is not followed. Without a saved offset the time is UTC.
void formatCrashTime(char (&out)[20]);

// The same for a given UTC time and offset in seconds east of UTC.
void formatCrashTime(time_t utc, long offsetSeconds, char (&out)[20]);

// Creates or truncates the marker for `record.dumpDirectory` with mode 0644
// (less the umask) and writes the record with one write. False when the
// marker's path does not fit, the file cannot be opened or the write fails.
bool writeCrashMarker(const CrashMarkerRecord& record);

}  // namespace crash
