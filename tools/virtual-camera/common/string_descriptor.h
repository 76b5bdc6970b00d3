// USB string descriptors from the emulator's byte strings.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ovtest {

// UTF-16LE code units of `text`: valid UTF-8 is decoded (characters outside
// the BMP become surrogate pairs); anything else is taken byte by byte.
std::vector<uint16_t> toUtf16(std::string_view text);

// The full descriptor: bLength, bDescriptorType 3, then the code units.
std::vector<uint8_t> stringDescriptor(std::string_view text);

// Whether the descriptor fits in the 255 bytes of bLength.
bool stringDescriptorFits(std::string_view text);

}  // namespace ovtest
