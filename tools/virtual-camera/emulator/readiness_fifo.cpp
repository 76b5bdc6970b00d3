/*
 * Uses a one-page pipe as a switch for poll(): filling it makes the node not writable and emptying
 * it makes it writable, with set() moving a whole page at a time through one descriptor open for
 * both reading and writing.
 */
#include "emulator/readiness_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

namespace ovtest::vcam {

namespace {

constexpr size_t kPage = 4096;
const std::array<char, kPage> kFill{};

}  // namespace

ReadinessFifo::ReadinessFifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0666) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo " + path);
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  // With a larger capacity one page would not fill the pipe and poll() would report it writable
  // from the start.
  if (fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(kPage)) != static_cast<int>(kPage) ||
      write(fd_, kFill.data(), kPage) != static_cast<ssize_t>(kPage)) {
    const int error = errno;
    close(fd_);
    throw std::system_error(error, std::generic_category(), "fill " + path);
  }
}

ReadinessFifo::~ReadinessFifo() {
  if (fd_ >= 0) close(fd_);
}

void ReadinessFifo::set(bool ready) {
  if (ready == ready_) return;
  std::array<char, kPage> page;
  const ssize_t n = ready ? read(fd_, page.data(), kPage) : write(fd_, kFill.data(), kPage);
  if (n != static_cast<ssize_t>(kPage)) {
    spdlog::error("readiness fifo: {} returned {} ({})", ready ? "drain" : "fill", n, errno);
    // ready_ keeps its old value here, so the next call with the same argument tries again.
    return;
  }
  ready_ = ready;
}

}  // namespace ovtest::vcam
