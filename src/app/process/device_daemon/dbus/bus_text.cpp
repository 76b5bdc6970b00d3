/*
 * Decides whether a text may travel as a D-Bus string by decoding it one UTF-8 sequence at a time
 * and stopping at the first fault; empty text passes.
 */
#include "bus_text.h"

#include <cstddef>
#include <cstdint>

namespace device_daemon {

bool isBusString(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = bytes[i];
        if (lead == 0) {
            return false;
        }
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length, payload bits of the lead byte, and the smallest
        // code point that needs this length (anything below is overlong).
        struct Form {
            std::size_t length;
            std::uint8_t payloadMask;
            std::uint32_t minimum;
        };
        Form form;
        if ((lead & 0xE0) == 0xC0) {
            form = {2, 0x1F, 0x80};
        } else if ((lead & 0xF0) == 0xE0) {
            form = {3, 0x0F, 0x800};
        } else if ((lead & 0xF8) == 0xF0) {
            form = {4, 0x07, 0x10000};
        } else {
            return false;  // a continuation byte, or 0xF8..0xFF, as lead
        }
        const std::size_t length = form.length;
        std::uint32_t codePoint = lead & form.payloadMask;
        // `i` is below `size` here, so the subtraction cannot wrap. A sequence cut off by the end
        // of the text is refused before the loop could read past it.
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC, which is above the 0x800 minimum.
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below its minimum of 0x80, so an overlong NUL is refused here.
        if (codePoint < form.minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace device_daemon
