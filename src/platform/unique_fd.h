#pragma once
// UniqueFd: sole owner of one file descriptor, closed when the owner goes.
// Use it wherever a descriptor lives past one statement, so that an early
// return or an exception cannot leak it. Not thread-safe: one owner at a time.

#include <unistd.h>

#include <utility>

namespace ov::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes ownership of `fd`; a negative value means "none".
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) { }
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) { }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool isValid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return isValid(); }

    // Gives the descriptor up without closing it; the caller owns it now.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor now and says how close(2) went: 0, or -1 with
    // errno set (the descriptor is gone either way; an empty one gives 0).
    // For a file just written, whose last data may fail only at the close.
    int close() noexcept
    {
        const int fd = release();
        return fd < 0 ? 0 : ::close(fd);
    }

    // Closes the descriptor held (if any) and takes ownership of `fd`.
    // close(2) errors are ignored: the descriptor is gone either way on Linux.
    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
        if (old >= 0 && old != fd_) {
            ::close(old);
        }
    }

private:
    int fd_ = -1;
};

}  // namespace ov::platform
