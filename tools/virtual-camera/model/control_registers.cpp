/*
 * Answers reads and writes of camera controls from a map keyed by (unit, selector). The
 * constructor copies the specs and stores each starting value a second time, so setCur() and
 * overwrite() change the live value while initial() still returns the first one. A key that is not
 * in the map yields nullopt, false or an empty vector, and overwrite() then does nothing.
 * SetCurLog shares no state with the table and has to be fed separately.
 */
#include "model/control_registers.h"

#include <algorithm>

#include "model/usb.h"

namespace ovtest::vcam {

ControlRegisterTable::ControlRegisterTable(const std::vector<ControlSpec>& controls) {
  // A later spec with the same unit and selector replaces an earlier one.
  for (const ControlSpec& c : controls) registers_[{c.unit, c.selector}] = Register{c, c.cur};
}

std::optional<std::vector<uint8_t>> ControlRegisterTable::get(uint8_t unit, uint8_t selector, uint8_t request,
                                                              uint16_t length) const {
  const auto it = registers_.find({unit, selector});
  if (it == registers_.end()) return std::nullopt;
  const ControlSpec& c = it->second.spec;
  std::vector<uint8_t> value;
  switch (request) {
    case uvc::kGetCur:
      // Bit 0 of info gates GET_CUR alone; a write-only register still answers GET_MIN or
      // GET_INFO.
      if (!(c.info & 0x01)) return std::nullopt;
      value = c.cur;
      break;
    case uvc::kGetMin: value = c.min; break;
    case uvc::kGetMax: value = c.max; break;
    case uvc::kGetRes: value = c.res; break;
    case uvc::kGetDef: value = c.def; break;
    // Little-endian: a length of 300 is answered as 2C 01.
    case uvc::kGetLen: value = {static_cast<uint8_t>(c.length & 0xFF), static_cast<uint8_t>(c.length >> 8)}; break;
    case uvc::kGetInfo: value = {c.info}; break;
    default: return std::nullopt;
  }
  // An attribute the spec leaves empty is a stall. Testing before the resize keeps a zero-length
  // request to a known attribute an empty answer instead.
  if (value.empty()) return std::nullopt;
  value.resize(std::min<size_t>(value.size(), length));
  return value;
}

bool ControlRegisterTable::setCur(uint8_t unit, uint8_t selector, std::span<const uint8_t> data) {
  const auto it = registers_.find({unit, selector});
  if (it == registers_.end()) return false;
  ControlSpec& c = it->second.spec;
  // Bit 1 of info permits SET_CUR.
  if (!(c.info & 0x02) || data.size() != c.length) return false;
  c.cur.assign(data.begin(), data.end());
  return true;
}

bool ControlRegisterTable::contains(uint8_t unit, uint8_t selector) const {
  return registers_.count({unit, selector}) != 0;
}

void ControlRegisterTable::overwrite(uint8_t unit, uint8_t selector, std::span<const uint8_t> prefix) {
  const auto it = registers_.find({unit, selector});
  if (it == registers_.end()) return;
  std::vector<uint8_t>& cur = it->second.spec.cur;
  // Ignores info and accepts any prefix length. The clamp keeps the register's size: two bytes
  // written to a four-byte value leave bytes 2 and 3 alone.
  std::copy_n(prefix.begin(), std::min(prefix.size(), cur.size()), cur.begin());
}

std::vector<uint8_t> ControlRegisterTable::current(uint8_t unit, uint8_t selector) const {
  const auto it = registers_.find({unit, selector});
  return it == registers_.end() ? std::vector<uint8_t>{} : it->second.spec.cur;
}

std::vector<uint8_t> ControlRegisterTable::initial(uint8_t unit, uint8_t selector) const {
  const auto it = registers_.find({unit, selector});
  return it == registers_.end() ? std::vector<uint8_t>{} : it->second.initialCur;
}

void SetCurLog::record(uint8_t interfaceNumber, uint8_t unit, uint8_t selector, std::span<const uint8_t> data) {
  // Drops the oldest entry, so the log holds the latest kMaxEntries in order.
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back({interfaceNumber, unit, selector, std::vector<uint8_t>(data.begin(), data.end())});
}

}  // namespace ovtest::vcam
