/*
 * Maps each fault kind to its text name and back through one shared table, so both directions
 * agree, and hashes frame bytes.
 */
#include "common/vcam_types.h"

#include <array>
#include <utility>

namespace ovtest {

namespace {

// A kind without a row is reported as "unknown", which does not parse back. Keep the array size
// equal to the rows: a spare element would pair an empty name with RefuseCommit, the enum's zero
// value.
constexpr std::array<std::pair<FaultKind, std::string_view>, 13> kFaultNames = {{
    {FaultKind::RefuseCommit, "refuse-commit"},
    {FaultKind::FailStreamStarts, "fail-stream-starts"},
    {FaultKind::StallControl, "stall-control"},
    {FaultKind::NeverCompleteUrbs, "never-complete-urbs"},
    {FaultKind::PayloadError, "payload-error"},
    {FaultKind::TruncateFrame, "truncate-frame"},
    {FaultKind::DropEndOfFrame, "drop-end-of-frame"},
    {FaultKind::CorruptJpeg, "corrupt-jpeg"},
    {FaultKind::UnplugMidStream, "unplug-mid-stream"},
    {FaultKind::RefuseNegotiation, "refuse-negotiation"},
    {FaultKind::RefuseStreamUrbs, "refuse-stream-urbs"},
    {FaultKind::RefuseClaim, "refuse-claim"},
    {FaultKind::StallSetInterface, "stall-set-interface"},
}};

}  // namespace

std::string_view faultName(FaultKind kind) {
  for (const auto& [k, name] : kFaultNames)
    if (k == kind) return name;
  return "unknown";
}

std::optional<FaultKind> faultKindFromName(std::string_view name) {
  for (const auto& [k, n] : kFaultNames)
    if (n == name) return k;
  return std::nullopt;
}

// XOR comes before the multiplication, which wraps modulo 2^64. With size 0 the starting value is
// returned and `data` is not read.
uint64_t frameHash(const uint8_t* data, size_t size) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace ovtest
