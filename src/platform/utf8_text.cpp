/*
 * Validation walks a text one sequence at a time: the lead byte fixes the length and the range of
 * the second byte, and later bytes need only be continuation bytes. A length of 0 stops the walk,
 * which utf8OrEmpty turns into an empty string.
 */
#include "utf8_text.h"

#include <cstdint>

namespace ov::platform {

std::size_t utf8SequenceLength(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return 0;
    const auto lead = static_cast<uint8_t>(text[at]);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    uint8_t low = 0x80;  // bounds of the second byte, which rule out
    uint8_t high = 0xBF;  // over-long forms, surrogates and > U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 80 would be an over-long U+0000, so E0 needs A0 or more next; ED A0 80 would be
        // the surrogate U+D800, so ED allows 9F at most.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The subtraction cannot wrap, as at is below the size here.
    if (text.size() - at < length)
        return 0;
    const auto second = static_cast<uint8_t>(text[at + 1]);
    if (second < low || second > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        const auto next = static_cast<uint8_t>(text[at + k]);
        if (next < 0x80 || next > 0xBF)
            return 0;
    }
    return length;
}

bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string utf8OrEmpty(const std::string& text)
{
    const std::string_view upToNul(text.c_str());
    if (!isValidUtf8(upToNul))
        return {};
    return std::string(upToNul);
}

}  // namespace ov::platform
