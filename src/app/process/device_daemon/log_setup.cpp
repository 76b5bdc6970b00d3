#include "app/process/device_daemon/log_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include <syslog.h>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "platform/journal.h"
#include "platform/output_rotation.h"
#include "platform/system_log.h"
#include "platform/unique_fd.h"

namespace device_daemon {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kDumpSuffix = ".dmp";

// Creates the directory if needed and forces its mode, whatever the umask.
void prepareDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST) {
        (void)::chmod(path.c_str(), kDirMode);
    }
}

// Creates the file if needed (never truncating it) and forces its mode.
void prepareFile(const std::string& path)
{
    if (!ov::platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode))) {
        return;
    }
    (void)::chmod(path.c_str(), kFileMode);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool isDumpFileName(std::string_view name)
{
    return name.size() >= kDumpSuffix.size() + 1 && name.ends_with(kDumpSuffix);
}

// Earlier crash dumps become readable by everyone. Only regular files are
// touched: the entry is opened without following a symbolic link and checked
// again on the open descriptor, so a link or an entry swapped for one in the
// meantime never passes the mode change on to whatever it points at.
void makeDumpsReadable(const std::string& dumpDir)
{
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(dumpDir.c_str()));
    if (!dir) {
        return;
    }
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!isDumpFileName(name)) {
            continue;
        }
        struct stat st { };
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const ov::platform::UniqueFd fd(
            ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            continue;
        }
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            (void)::fchmod(fd.get(), kFileMode);
        }
    }
}

// The console sink on standard error; after each line, the redirected
// standard output and error files are rotated when due.
class ConsoleSink final : public spdlog::sinks::sink {
public:
    ConsoleSink() : console_(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic))
    {
    }
    void log(const spdlog::details::log_msg& msg) override
    {
        console_->log(msg);
        ov::platform::checkOutputRotation();
    }
    void flush() override { console_->flush(); }
    void set_pattern(const std::string& pattern) override { console_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override
    {
        console_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::ansicolor_stderr_sink_mt> console_;
};

// Each line as one journal entry, its priority from its level. The journal
// keeps its own time stamps, so the message goes without the pattern. No
// state besides the level: no lock is needed.
class JournalSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override
    {
        (void)ov::platform::sendToJournal(priorityOf(msg.level),
                                          std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush() override { }
    void set_pattern(const std::string&) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }

private:
    static int priorityOf(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return LOG_DEBUG;
        case spdlog::level::info:
            return LOG_INFO;
        case spdlog::level::warn:
            return LOG_WARNING;
        case spdlog::level::err:
            return LOG_ERR;
        case spdlog::level::critical:
            return LOG_CRIT;
        default:
            return LOG_INFO;
        }
    }
};

std::shared_ptr<spdlog::logger> makeLogger(const std::string& mainLogPath, bool journal)
{
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<ConsoleSink>());
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(mainLogPath, kMainLogMaxBytes,
                                                                               kMainLogMaxFiles, false));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[DeviceHelperDaemon] Cannot open log file %s: %s\n", mainLogPath.c_str(), e.what());
    }
    if (journal) {
        sinks.push_back(std::make_shared<JournalSink>());
    }
    return std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
}

}  // namespace

LogOptions logOptionsFor(bool verbose, const char* levelVariable)
{
    LogOptions options;
    if (verbose) {
        options.level = spdlog::level::debug;
        return options;
    }
    const std::string value = levelVariable == nullptr ? "" : levelVariable;
    if (value == "debug") {
        options.level = spdlog::level::debug;
    } else if (value == "warning") {
        options.level = spdlog::level::warn;
    } else if (value != "info" && levelVariable != nullptr) {
        options.ignoredLevel = value;
    }
    return options;
}

bool RedirectFdToFile(int fd, const char* path)
{
    ov::platform::UniqueFd newFd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode));
    if (!newFd) {
        std::fprintf(stderr, "[DeviceHelperDaemon] Cannot open %s for fd %d: %s\n", path, fd, std::strerror(errno));
        return false;
    }
    if (newFd.get() == fd) {
        // The descriptor was free and the file landed on it directly; keep it
        // open across exec like the descriptor it stands for.
        (void)::fcntl(newFd.release(), F_SETFD, 0);
    } else {
        int rc;
        do {
            rc = ::dup2(newFd.get(), fd);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            const int err = errno;
            newFd.reset();
            std::fprintf(stderr, "[DeviceHelperDaemon] Cannot redirect fd %d to %s: %s\n", fd, path,
                         std::strerror(err));
            return false;
        }
    }
    (void)::fchmod(fd, kFileMode);
    return true;
}

void setupLogging(const std::string& logDir, const LogOptions& options)
{
    const std::string dumpDir = logDir + "/" + kCrashDumpDirName;
    const std::string mainLog = logDir + "/" + kMainLogFileName;
    const std::string stdoutLog = logDir + "/" + kStdoutLogFileName;
    const std::string stderrLog = logDir + "/" + kStderrLogFileName;
    // Asked before standard error goes into its file.
    const bool journal = ov::platform::standardErrorIsJournal();

    prepareDirectory(logDir);
    prepareDirectory(dumpDir);

    for (const std::string* file : {&mainLog, &stdoutLog, &stderrLog}) {
        prepareFile(*file);
    }

    // Fails harmlessly when no crash marker exists.
    (void)::chmod((logDir + "/" + kCrashMarkerFileName).c_str(), kFileMode);

    makeDumpsReadable(dumpDir);

    std::vector<ov::platform::RotatedOutput> rotated;
    if (RedirectFdToFile(STDOUT_FILENO, stdoutLog.c_str())) {
        rotated.push_back({STDOUT_FILENO, stdoutLog});
    }
    if (RedirectFdToFile(STDERR_FILENO, stderrLog.c_str())) {
        rotated.push_back({STDERR_FILENO, stderrLog});
    }
    ov::platform::installOutputRotation(
        std::make_unique<ov::platform::OutputRotation>(std::move(rotated), kMainLogMaxBytes, kMainLogMaxFiles));

    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    auto logger = makeLogger(mainLog, journal);
    logger->set_pattern(kLogPattern, spdlog::pattern_time_type::local);
    spdlog::set_default_logger(logger);
    spdlog::set_level(options.level);
    spdlog::flush_on(spdlog::level::info);
    ov::platform::sendSystemLogToJournal(journal);

    spdlog::info("[DeviceHelperDaemon] Starting up (pid={})", ::getpid());
    spdlog::info("[DeviceHelperDaemon] Version: {}", kDeviceHelperVersion);
    spdlog::info("[DeviceHelperDaemon] This is a {}", buildDescription());
    if (options.level != spdlog::level::info) {
        const spdlog::string_view_t name = spdlog::level::to_string_view(options.level);
        spdlog::info("[DeviceHelperDaemon] Log level: {}", std::string_view(name.data(), name.size()));
    }
    if (!options.ignoredLevel.empty()) {
        spdlog::warn("[DeviceHelperDaemon] Ignoring {}='{}' (debug, info or warning); logging at info",
                     kLogLevelVariable, options.ignoredLevel);
    }
    if (journal) {
        spdlog::info("[DeviceHelperDaemon] Logging to the journal as well");
    }
    spdlog::debug("[DeviceHelperDaemon] Log files: {}, {}, {}", mainLog, stdoutLog, stderrLog);
}

}  // namespace device_daemon
