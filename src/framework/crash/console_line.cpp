// writeConsoleLine() is signal-safe code: it runs inside the crash signal
// handler (dump callback). No allocation, no locks, no logging there.

#include "console_line.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace crash {

void writeConsoleLine(int fd, std::initializer_list<std::string_view> parts)
{
    constexpr std::size_t kMaxParts = 16;
    iovec vectors[kMaxParts + 1];
    std::size_t count = 0;
    for (std::string_view part : parts) {
        if (count < kMaxParts && !part.empty()) {
            vectors[count++] = {const_cast<char*>(part.data()), part.size()};
        }
    }
    static char newline = '\n';
    vectors[count++] = {&newline, 1};
    iovec* next = vectors;
    while (count > 0) {
        const ssize_t written = ::writev(fd, next, static_cast<int>(count));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        // Skip what went out; continue with the rest of a short write.
        std::size_t done = static_cast<std::size_t>(written);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

void printConsoleLine(int fd, std::initializer_list<std::string_view> parts)
{
    std::fflush(fd == STDERR_FILENO ? stderr : stdout);
    writeConsoleLine(fd, parts);
}

}  // namespace crash
