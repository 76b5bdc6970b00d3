// Signal-safe code: called from the crash signal handler and the dump helper
// process. No allocation, no locks, no logging (see signal_safe.h).

#include "signal_safe.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace crash::minidump {

// Gives crash-time code text building, file reads and writes, memory reads and sleeping, built on
// direct system calls and memory the caller supplies. FixedText funnels its appends into the
// overload that takes a length, so the bounds check and termination live in one place. The read,
// write and sleep loops resume after EINTR.
pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

FixedText::FixedText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity)
{
    buffer_[0] = '\0';
}

FixedText& FixedText::append(const char* text)
{
    return append(text, std::strlen(text));
}

FixedText& FixedText::append(const char* text, std::size_t length)
{
    // One byte is kept for the NUL: with capacity 8 and size 5 there is room for 2, so appending
    // "abc" stores "ab" and marks the text truncated.
    const std::size_t room = capacity_ - 1 - size_;
    if (length > room) {
        truncated_ = true;
        length = room;
    }
    std::memcpy(buffer_ + size_, text, length);
    size_ += length;
    buffer_[size_] = '\0';
    return *this;
}

FixedText& FixedText::appendDecimal(uint64_t value)
{
    return appendPadded(value, 1);
}

FixedText& FixedText::appendSigned(int64_t value)
{
    if (value < 0) {
        append("-", 1);
        // Negating the lowest int64_t would overflow, so 1 is added before the negation and again
        // after it: -5 becomes 4, then 5.
        return appendDecimal(static_cast<uint64_t>(-(value + 1)) + 1);
    }
    return appendDecimal(static_cast<uint64_t>(value));
}

FixedText& FixedText::appendPadded(uint64_t value, int width)
{
    char digits[24];
    // Digits are filled in from the back: 42 at width 5 becomes "00042", while 1234 at width 2
    // keeps all four digits. The 24 places hold the 20 digits of the largest uint64_t.
    int start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && start > 0);
    while (static_cast<int>(sizeof digits) - start < width && start > 0) {
        digits[--start] = '0';
    }
    return append(digits + start, sizeof digits - start);
}

ssize_t readWholeFile(const char* path, char* buffer, std::size_t capacity)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::size_t total = 0;
    while (total < capacity) {
        const ssize_t got = ::read(fd, buffer + total, capacity - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a read error both end the loop, so an error after the open returns the
        // bytes read so far, not -1.
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return static_cast<ssize_t>(total);
}

bool readProcessMemory(pid_t pid, uint64_t address, void* out, std::size_t length)
{
    iovec local{out, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    const ssize_t got = ::syscall(SYS_process_vm_readv, pid, &local, 1UL, &remote, 1UL, 0UL);
    // A partial copy counts as failure, though `out` may already hold its first bytes.
    return got == static_cast<ssize_t>(length);
}

bool writeAllAt(int fd, const void* data, std::size_t length, uint64_t offset)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

void sleepMilliseconds(long milliseconds)
{
    timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep stores the time left in `delay`, so an interrupted sleep resumes with the
    // remainder.
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

}  // namespace crash::minidump
