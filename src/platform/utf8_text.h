#pragma once
// The one UTF-8 validator of the daemon. Strings leaving the front for a
// client (replies and client messages) must be valid UTF-8: the bus refuses
// anything else, and clients were promised an empty string rather than a
// missing one. Device ids, serials and paths come from cameras and clients,
// so any of them may carry other bytes. The bus glue checks once more with
// the same rules (bus_text.h).

#include <string>
#include <string_view>

namespace ov::platform {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// truncated sequences, no over-long forms, no surrogates, nothing above
// U+10FFFF. Any thread.
bool isValidUtf8(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at `text[at]` (1 to 4),
// or 0 when the byte there starts none (by the rules of isValidUtf8) or `at`
// is past the end. Any thread.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// The text a client receives for `text`: its bytes up to the first NUL (a bus
// string ends there), or "" when those bytes are not valid UTF-8. Any thread.
std::string utf8OrEmpty(const std::string& text);

}  // namespace ov::platform
