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

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return;
    }
    ::close(fd);
    (void)::chmod(path.c_str(), kFileMode);
}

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
    DIR* dir = ::opendir(dumpDir.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!isDumpFileName(name)) {
            continue;
        }
        struct stat st { };
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            (void)::fchmod(fd, kFileMode);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

std::shared_ptr<spdlog::logger> makeLogger(const std::string& mainLogPath)
{
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic));
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(mainLogPath, kMainLogMaxBytes,
                                                                               kMainLogMaxFiles, false));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[DeviceHelperDaemon] Cannot open log file %s: %s\n", mainLogPath.c_str(), e.what());
    }
    return std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
}

}  // namespace

bool RedirectFdToFile(int fd, const char* path)
{
    const int newFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (newFd < 0) {
        std::fprintf(stderr, "[DeviceHelperDaemon] Cannot open %s for fd %d: %s\n", path, fd, std::strerror(errno));
        return false;
    }
    if (newFd == fd) {
        // The descriptor was free and the file landed on it directly; keep it
        // open across exec like the descriptor it stands for.
        (void)::fcntl(fd, F_SETFD, 0);
    } else {
        int rc;
        do {
            rc = ::dup2(newFd, fd);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            const int err = errno;
            ::close(newFd);
            std::fprintf(stderr, "[DeviceHelperDaemon] Cannot redirect fd %d to %s: %s\n", fd, path,
                         std::strerror(err));
            return false;
        }
        ::close(newFd);
    }
    (void)::fchmod(fd, kFileMode);
    return true;
}

void setupLogging(const std::string& logDir)
{
    const std::string dumpDir = logDir + "/" + kCrashDumpDirName;
    const std::string mainLog = logDir + "/" + kMainLogFileName;
    const std::string stdoutLog = logDir + "/" + kStdoutLogFileName;
    const std::string stderrLog = logDir + "/" + kStderrLogFileName;

    prepareDirectory(logDir);
    prepareDirectory(dumpDir);

    for (const std::string* file : {&mainLog, &stdoutLog, &stderrLog}) {
        prepareFile(*file);
    }

    // Fails harmlessly when no crash marker exists.
    (void)::chmod((logDir + "/" + kCrashMarkerFileName).c_str(), kFileMode);

    makeDumpsReadable(dumpDir);

    RedirectFdToFile(STDOUT_FILENO, stdoutLog.c_str());
    RedirectFdToFile(STDERR_FILENO, stderrLog.c_str());

    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    auto logger = makeLogger(mainLog);
    logger->set_pattern(kLogPattern, spdlog::pattern_time_type::local);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    spdlog::flush_on(spdlog::level::info);

    spdlog::info("[DeviceHelperDaemon] Starting up (pid={})", ::getpid());
    spdlog::info("[DeviceHelperDaemon] Version: {}", kDeviceHelperVersion);
}

}  // namespace device_daemon
