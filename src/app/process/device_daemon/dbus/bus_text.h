#pragma once
// Strings on the bus must be valid UTF-8 without NUL bytes: sd-bus refuses to
// append anything else and the message would not be sent at all. The front
// already turns such strings into "" before they reach the glue; the glue
// checks again at the last moment, so that a string that slipped through
// costs that string, never the reply or the notice it belongs to.

#include <string>
#include <string_view>

namespace device_daemon {

// True when `text` is valid UTF-8 by the front's rules
// (ov::platform::isValidUtf8: no overlong forms, no surrogates, nothing above
// U+10FFFF) and holds no NUL byte. Any thread.
bool isBusString(std::string_view text);

// `text` when isBusString(text), otherwise "". Any thread.
inline std::string busString(std::string_view text)
{
    return isBusString(text) ? std::string(text) : std::string();
}

}  // namespace device_daemon
