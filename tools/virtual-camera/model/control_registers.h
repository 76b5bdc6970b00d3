// The camera's VideoControl registers, keyed by (unit, selector), and the
// log of every SET_CUR the camera accepted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/camera_spec.h"
#include "common/vcam_types.h"

namespace ovtest::vcam {

class ControlRegisterTable {
 public:
  explicit ControlRegisterTable(const std::vector<ControlSpec>& controls);

  // Answer to a GET request (GET_CUR ... GET_DEF), at most `length` bytes, or
  // nullopt when the camera stalls it.
  std::optional<std::vector<uint8_t>> get(uint8_t unit, uint8_t selector, uint8_t request, uint16_t length) const;
  // SET_CUR; false when the camera stalls it (unknown register, no SET
  // support, or a length other than the register's).
  bool setCur(uint8_t unit, uint8_t selector, std::span<const uint8_t> data);

  bool contains(uint8_t unit, uint8_t selector) const;
  // Overwrites the first bytes of a register's current value (the button).
  void overwrite(uint8_t unit, uint8_t selector, std::span<const uint8_t> prefix);
  std::vector<uint8_t> current(uint8_t unit, uint8_t selector) const;
  // The value at start, used when the button is released.
  std::vector<uint8_t> initial(uint8_t unit, uint8_t selector) const;

 private:
  struct Register {
    ControlSpec spec;
    std::vector<uint8_t> initialCur;
  };
  std::map<std::pair<uint8_t, uint8_t>, Register> registers_;
};

class SetCurLog {
 public:
  void record(uint8_t interfaceNumber, uint8_t unit, uint8_t selector, std::span<const uint8_t> data);
  const std::vector<SetCurRecord>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::vector<SetCurRecord> entries_;
};

}  // namespace ovtest::vcam
