// Signal-safe code: runs inside the crash signal handler (via the dump
// callback). No allocation, no locks, no logging.

#include "crash_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "framework/crash/minidump/signal_safe.h"

namespace crash {

using minidump::FixedText;

// The path is scanned from its end, so the directory itself need not exist. For "/var/dumps/" the
// trimmed length is 10 and parentLength stops at 5, just after the second slash; the first 4
// characters, "/var", are copied and the result is "/var/.crash_marker".
bool crashMarkerPath(const char* dumpDirectory, char* out, std::size_t capacity)
{
    std::size_t length = std::strlen(dumpDirectory);
    // Stops at one character so that "/" stays a slash; trimmed to nothing it would be taken for a
    // bare name below.
    while (length > 1 && dumpDirectory[length - 1] == '/') {
        --length;
    }
    std::size_t parentLength = length;
    while (parentLength > 0 && dumpDirectory[parentLength - 1] != '/') {
        --parentLength;
    }
    FixedText path(out, capacity);
    if (parentLength == 0) {
        path.append(".");  // a bare name: the current directory
    } else if (parentLength == 1) {
        // Directly under "/" (or "/" itself): the root, without a doubled slash.
    } else {
        path.append(dumpDirectory, parentLength - 1);
    }
    path.append("/").append(kCrashMarkerFileName);
    // A cut path could name some other file, so the caller must not open `out` after false.
    return !path.truncated();
}

// The result points into `processPrefix` (or at a literal) and copies nothing, so the prefix must
// outlive it. "gpu__" gives the same pointer with length 3.
TextSpan crashMarkerProcessName(const char* processPrefix)
{
    std::size_t length = processPrefix == nullptr ? 0 : std::strlen(processPrefix);
    while (length > 0 && processPrefix[length - 1] == '_') {
        --length;
    }
    if (length == 0) {
        return {"main", 4};
    }
    return {processPrefix, length};
}

namespace {

TextSpan span(const char* text)
{
    return text == nullptr ? TextSpan{"", 0} : TextSpan{text, std::strlen(text)};
}

// Appends whole lines only: once a line does not fit, it and every later line
// are left out.
class LineRecord {
public:
    LineRecord(char* buffer, std::size_t capacity) : text_(buffer, capacity), capacity_(capacity) { }

    // One line made of `parts` and a newline.
    void addLine(std::initializer_list<TextSpan> parts)
    {
        // Starts at 1 for the newline.
        std::size_t length = 1;
        for (const TextSpan& part : parts) {
            length += part.length;
        }
        // The whole line is measured before any of it is appended, and one byte stays free for the
        // NUL: with 2000 of 2048 bytes used, a line of 47 fits and one of 48 does not. `cut_`
        // stays set, so a shorter later line cannot slip in after a gap.
        if (cut_ || text_.size() + length > capacity_ - 1) {
            cut_ = true;
            return;
        }
        for (const TextSpan& part : parts) {
            text_.append(part.text, part.length);
        }
        text_.append("\n");
    }

    std::size_t size() const { return text_.size(); }

private:
    FixedText text_;
    std::size_t capacity_;
    bool cut_ = false;
};

}  // namespace

std::size_t formatCrashMarker(const CrashMarkerRecord& record, char (&buffer)[kCrashMarkerBufferSize])
{
    char pidText[24];
    FixedText pid(pidText, sizeof pidText);
    pid.appendSigned(record.pid);
    const TextSpan id = span(record.minidumpId);
    const TextSpan directory = span(record.dumpDirectory);
    // The length is tested first, so an empty directory never reads the character before its
    // start.
    const bool needsSlash = directory.length == 0 || directory.text[directory.length - 1] != '/';

    LineRecord lines(buffer, kCrashMarkerBufferSize);
    lines.addLine({span("crash_time="), span(record.crashTime)});
    lines.addLine({span("process="), crashMarkerProcessName(record.process)});
    lines.addLine({span("pid="), {pid.c_str(), pid.size()}});
    if (id.length > 0) {
        lines.addLine({span("dump_path="), directory, span(needsSlash ? "/" : ""), id, span(".dmp")});
    } else {
        lines.addLine({span("dump_path="), directory});
    }
    lines.addLine({span("minidump_id="), id});
    lines.addLine({span("succeeded="), span(record.succeeded ? "1" : "0")});
    return lines.size();
}

namespace {

// Seconds east of UTC, saved at start-up and read in signal context.
std::atomic<long> g_localTimeOffset{0};
// With a lock inside the atomic, a crash that interrupted the store could hang the handler on its
// load.
static_assert(std::atomic<long>::is_always_lock_free);

// The proleptic Gregorian date of `days` since 1970-01-01, by the usual
// era arithmetic (eras of 400 years, years starting on 1 March).
struct CivilDate {
    int64_t year;
    unsigned month;  // 1..12
    unsigned day;  // 1..31
};

CivilDate civilFromDays(int64_t days)
{
    days += 719468;  // from 1970-01-01 to 0000-03-01
    // Division rounds toward zero, so negative days are shifted first to round down: day -1
    // belongs to era -1, not 0.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. For 1970-01-01 dayOfEra is 135080 in era 4,
    // and (135080 - 92 + 3 - 0) / 365 gives year 369 of the era.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // March to July, like August to December, has 153 days, which makes month lengths a linear
    // formula. Day 306 gives month 10 from March, which is January, day 1.
    const unsigned monthFromMarch = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const unsigned month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    // January and February end a March-based year, so they count toward the next calendar year:
    // 1969 becomes 1970 in the example above.
    const int64_t year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

void saveCrashTimeOffset()
{
    const time_t now = ::time(nullptr);
    struct tm local { };
    // On failure the previously saved offset stays in force.
    if (::localtime_r(&now, &local) != nullptr) {
        g_localTimeOffset.store(local.tm_gmtoff);
    }
}

void formatCrashTime(time_t utc, long offsetSeconds, char (&out)[20])
{
    const int64_t seconds = static_cast<int64_t>(utc) + offsetSeconds;
    // Rounds down as well, keeping secondOfDay within 0..86399 before 1970: UTC 0 with offset
    // -3600 gives day -1 and second 82800, that is 1969-12-31 23:00:00.
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const auto secondOfDay = static_cast<uint64_t>(seconds - days * 86400);
    const CivilDate date = civilFromDays(days);
    FixedText text(out, sizeof out);
    text.appendPadded(static_cast<uint64_t>(date.year < 0 ? 0 : date.year), 4).append("-");
    text.appendPadded(date.month, 2).append("-");
    text.appendPadded(date.day, 2).append(" ");
    text.appendPadded(secondOfDay / 3600, 2).append(":");
    text.appendPadded(secondOfDay / 60 % 60, 2).append(":");
    text.appendPadded(secondOfDay % 60, 2);
}

void formatCrashTime(char (&out)[20])
{
    formatCrashTime(::time(nullptr), g_localTimeOffset.load(), out);
}

bool writeCrashMarker(const CrashMarkerRecord& record)
{
    char path[PATH_MAX];
    if (!crashMarkerPath(record.dumpDirectory, path, sizeof path)) {
        return false;
    }
    char buffer[kCrashMarkerBufferSize];
    const std::size_t length = formatCrashMarker(record, buffer);
    // Truncation discards the previous record at once, so a failed write below can leave an empty
    // or partial marker.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = minidump::writeAll(fd, buffer, length);
    ::close(fd);
    return written;
}

}  // namespace crash
