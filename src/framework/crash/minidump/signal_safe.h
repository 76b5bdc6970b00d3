#pragma once
// Signal-safe code: everything here is called from the crash signal handler
// and from the dump helper process. Nothing may allocate (no new, malloc or
// std containers), take a lock (no stdio, no iostreams, no mutex) or log; only
// system calls that are async-signal-safe, and caller-provided or stack memory.
//
// Small tools the writer is built from: a bounded text builder, whole-file
// reads, reads of another process's memory, complete writes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace crash::minidump {

// The kernel's id of the calling thread. Any thread, any context.
pid_t currentThreadId();

// Appends text into a caller-owned buffer that always stays NUL-terminated.
// What does not fit is dropped and remembered: a path that did not fit whole
// must not be used.
class FixedText {
public:
    // `capacity` counts the terminating NUL; it must be at least 1.
    FixedText(char* buffer, std::size_t capacity);

    FixedText& append(const char* text);
    FixedText& append(const char* text, std::size_t length);
    FixedText& appendDecimal(uint64_t value);
    // Appends `value` as decimal with a leading '-' when negative.
    FixedText& appendSigned(int64_t value);
    // Appends `value` in decimal, padded with zeros to `width` digits.
    FixedText& appendPadded(uint64_t value, int width);

    const char* c_str() const { return buffer_; }
    std::size_t size() const { return size_; }
    // True when some appended text was dropped.
    bool truncated() const { return truncated_; }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    bool truncated_ = false;
};

// Reads the whole file `path` (a /proc file, typically) into `buffer`, at most
// `capacity` bytes. Returns the byte count, or -1 when it cannot be opened.
ssize_t readWholeFile(const char* path, char* buffer, std::size_t capacity);

// Copies `length` bytes at `address` of process `pid` (which may be the caller)
// into `out`. False when any part is unreadable.
bool readProcessMemory(pid_t pid, uint64_t address, void* out, std::size_t length);

// Writes all `length` bytes to `fd` at `offset`, retrying after interruptions
// and short writes. False on any other failure.
bool writeAllAt(int fd, const void* data, std::size_t length, uint64_t offset);

// Writes all `length` bytes to `fd` at its current position (same retries).
bool writeAll(int fd, const void* data, std::size_t length);

// Sleeps for `milliseconds` (nanosleep).
void sleepMilliseconds(long milliseconds);

}  // namespace crash::minidump
