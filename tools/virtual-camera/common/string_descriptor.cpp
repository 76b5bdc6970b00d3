/*
 * Turns text into a USB string descriptor: toUtf16 supplies the code units, and both
 * stringDescriptor and stringDescriptorFits size the result as two header bytes plus two per unit.
 */
#include "common/string_descriptor.h"

#include <glib.h>

namespace ovtest {

std::vector<uint16_t> toUtf16(std::string_view text) {
  std::vector<uint16_t> units;
  if (!text.empty() && g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    glong count = 0;
    gunichar2* utf16 = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &count, nullptr);
    if (utf16) {
      units.assign(utf16, utf16 + count);
      g_free(utf16);
      return units;
    }
  }
  // Also reached when the text holds a NUL, which g_utf8_validate rejects when given a length.
  units.reserve(text.size());
  for (char c : text) units.push_back(static_cast<uint8_t>(c));
  return units;
}

std::vector<uint8_t> stringDescriptor(std::string_view text) {
  const std::vector<uint16_t> units = toUtf16(text);
  std::vector<uint8_t> descriptor;
  descriptor.reserve(2 + units.size() * 2);
  // The cast keeps only the low byte, so callers need stringDescriptorFits first: 126 units give
  // 254, while 127 would need 256.
  descriptor.push_back(static_cast<uint8_t>(2 + units.size() * 2));
  descriptor.push_back(0x03);
  for (uint16_t unit : units) {
    descriptor.push_back(static_cast<uint8_t>(unit & 0xFF));
    descriptor.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return descriptor;
}

bool stringDescriptorFits(std::string_view text) { return 2 + toUtf16(text).size() * 2 <= 255; }

}  // namespace ovtest
