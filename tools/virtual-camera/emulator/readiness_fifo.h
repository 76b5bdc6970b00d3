// The device node that clients poll. umockdev's default node is a regular
// file, always writable, so libusb would spin; instead the node is a FIFO kept
// full (one page), which poll() reports writable only after a page has been
// read out. The camera drains it while some URB is ready to be reaped and
// refills it when none is, so an idle client sleeps.
#pragma once

#include <string>

namespace ovtest::vcam {

class ReadinessFifo {
 public:
  explicit ReadinessFifo(const std::string& path);  // throws std::system_error
  ~ReadinessFifo();
  ReadinessFifo(const ReadinessFifo&) = delete;
  ReadinessFifo& operator=(const ReadinessFifo&) = delete;

  void set(bool ready);
  bool ready() const { return ready_; }

 private:
  int fd_ = -1;
  bool ready_ = false;
};

}  // namespace ovtest::vcam
