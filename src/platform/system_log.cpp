/*
 * Each line is formatted once into a stack buffer; then, under one mutex, it goes to the journal
 * or syslog(3), to standard error with a prefix, and to the observers. Holding the mutex
 * throughout keeps the pieces of a line together on standard error and guards the observer list,
 * so adding or removing an observer waits for a line in progress. The journal switch is an atomic,
 * read afresh for each line.
 */
#include "platform/system_log.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/journal.h"
#include "platform/output_rotation.h"

namespace ov::platform {
namespace {

constexpr size_t kMaxLine = 4096;

std::atomic<bool> g_toJournal{false};

std::mutex& logMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by logMutex().
std::vector<const std::function<void(std::string_view)>*>& observerFunctions()
{
    static std::vector<const std::function<void(std::string_view)>*> list;
    return list;
}

// "2026-12-16 19:54:18.123 com.orvel.device-helper[pid:tid] ": the prefix of
// a line on standard error.
void writePrefix(std::FILE* out)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(out, "%s.%03lld %s[%d:%ld] ", stamp, static_cast<long long>(millis), kSystemLogIdentifier,
                 static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
}

}  // namespace

void systemLogV(const char* format, va_list args)
{
    char line[kMaxLine];
    const int length = std::vsnprintf(line, sizeof line, format, args);
    if (length < 0) {
        return;
    }
    // vsnprintf returns the length the whole line needed, not what it stored: a line of 5000 bytes
    // gives 5000, and size becomes 4095, the bytes before the terminating NUL.
    const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);

    std::lock_guard<std::mutex> lock(logMutex());
    if (g_toJournal.load()) {
        (void)sendToJournal(LOG_NOTICE, std::string_view(line, size));
    } else {
        static const bool opened = [] {
            openlog(kSystemLogIdentifier, LOG_PID | LOG_NDELAY, LOG_DAEMON);
            return true;
        }();
        (void)opened;
        // The line goes in as an argument, so a percent sign in it is not read as a format again.
        syslog(LOG_NOTICE, "%s", line);
    }
    writePrefix(stderr);
    std::fwrite(line, 1, size, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // After the flush, so the size checked includes this line; a rotation here puts the next line
    // into the fresh file.
    checkOutputRotation();
    for (const auto* onLine : observerFunctions()) {
        (*onLine)(std::string_view(line, size));
    }
}

void sendSystemLogToJournal(bool enabled)
{
    g_toJournal.store(enabled);
}

void systemLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    systemLogV(format, args);
    va_end(args);
}

SystemLogObserver::SystemLogObserver(std::function<void(std::string_view line)> onLine) : onLine_(std::move(onLine))
{
    std::lock_guard<std::mutex> lock(logMutex());
    observerFunctions().push_back(&onLine_);
}

SystemLogObserver::~SystemLogObserver()
{
    // The list holds the address of onLine_; taking the lock lets a call in progress finish before
    // that member is destroyed.
    std::lock_guard<std::mutex> lock(logMutex());
    auto& functions = observerFunctions();
    functions.erase(std::remove(functions.begin(), functions.end(), &onLine_), functions.end());
}

}  // namespace ov::platform
