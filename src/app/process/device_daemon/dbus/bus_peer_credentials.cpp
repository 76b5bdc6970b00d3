#include "bus_peer_credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "app/process/device_daemon/front/bus_peer.h"
#include "platform/unique_fd.h"

namespace device_daemon {
namespace {

// Splits the value part of a status line into numbers; false on anything else.
bool parseIds(std::string_view text, std::vector<gid_t>& ids)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        gid_t value = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        // from_chars skips no blanks, hence the step above, and for this unsigned type takes no
        // minus sign; a number too large for gid_t also ends here. Ids parsed before the failure
        // stay in `ids`.
        if (error != std::errc() || end == text.data() + i) {
            return false;
        }
        ids.push_back(value);
        i = static_cast<std::size_t>(end - text.data());
    }
    return true;
}

// The value of the line starting with `key` (e.g. "Gid:"), if present.
std::optional<std::string_view> statusField(std::string_view text, std::string_view key)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        if (line.substr(0, key.size()) == key) {
            return line.substr(key.size());
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessGroups> parseProcessGroups(std::string_view statusText)
{
    const std::optional<std::string_view> gidLine = statusField(statusText, "Gid:");
    std::vector<gid_t> gids;  // real, effective, saved, file system
    if (!gidLine || !parseIds(*gidLine, gids) || gids.size() != 4) {
        return std::nullopt;
    }
    ProcessGroups result;
    // With "Gid: 1000 27 1000 1000" this picks 27.
    result.gid = gids[1];
    if (const std::optional<std::string_view> groupsLine = statusField(statusText, "Groups:")) {
        // A blank value parses to no ids, so a process without supplementary groups succeeds with
        // an empty list.
        if (!parseIds(*groupsLine, result.groups)) {
            return std::nullopt;
        }
    }
    return result;
}

bool isPassingFailure(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN || error == EINTR;
}

std::optional<ProcessGroups> readProcessGroups(pid_t pid, int pidfd, int* error)
{
    int ignored = 0;
    int& failure = error != nullptr ? *error : ignored;
    failure = 0;
    if (pid <= 0 || pidfd < 0) {
        failure = ESRCH;
        return std::nullopt;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const ov::platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        failure = errno == ENOENT ? ESRCH : errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failure = errno == ESRCH ? ESRCH : errno;
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (processHasExited(pidfd)) {
        failure = ESRCH;
        return std::nullopt;
    }
    std::optional<ProcessGroups> groups = parseProcessGroups(text);
    if (!groups) {
        failure = EBADMSG;
    }
    return groups;
}

std::optional<ProcessGroups> readProcessGroups(pid_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    const ov::platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        return std::nullopt;
    }
    return readProcessGroups(pid, pidfd.get());
}

}  // namespace device_daemon
