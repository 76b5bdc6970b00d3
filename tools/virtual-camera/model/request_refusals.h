// Requests a fault refuses: after `passing` requests have gone through, the
// next `count` are refused (0: every one until cleared).
#pragma once

#include <cstdint>

namespace ovtest::vcam {

class RequestRefusals {
 public:
  void set(uint32_t passing, uint32_t count) {
    active_ = true;
    passing_ = passing;
    left_ = count;
    unlimited_ = count == 0;
  }
  void clear() { active_ = false; }
  bool active() const { return active_; }

  // Whether the request at hand is refused; counts it either way.
  bool refuse() {
    if (!active_) return false;
    if (passing_ > 0) {
      --passing_;
      return false;
    }
    if (!unlimited_ && --left_ == 0) active_ = false;
    return true;
  }

 private:
  bool active_ = false;
  bool unlimited_ = false;
  uint32_t passing_ = 0;
  uint32_t left_ = 0;
};

}  // namespace ovtest::vcam
