#pragma once
// Text that a client (or a camera) chose, as a log line shows it. Device ids,
// serials, paths and lease keys reach the daemon from outside at whatever
// length the bus lets through; written whole, a few calls with megabyte
// arguments fill the log directory and rotate its history away. A line shows
// at most kLogTextMaxBytes of such a text, then how long it was.
//
// Thread rules: none; pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::platform {

inline constexpr std::size_t kLogTextMaxBytes = 256;

// `text` whole when it has at most kLogTextMaxBytes bytes; otherwise its
// first kLogTextMaxBytes bytes, cut back to the start of a UTF-8 sequence
// that would be split, followed by "…(N bytes)" with N the whole length.
inline std::string logText(std::string_view text)
{
    if (text.size() <= kLogTextMaxBytes) {
        return std::string(text);
    }
    std::size_t cut = kLogTextMaxBytes;
    // Back off over continuation bytes (10xxxxxx), at most the three a
    // sequence can have, so the kept part ends on a whole character.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut = kLogTextMaxBytes;  // not UTF-8 anyway: cut at the bound
    }
    std::string shown(text.substr(0, cut));
    shown += "\xE2\x80\xA6(";  // U+2026 HORIZONTAL ELLIPSIS
    shown += std::to_string(text.size());
    shown += " bytes)";
    return shown;
}

}  // namespace ov::platform
