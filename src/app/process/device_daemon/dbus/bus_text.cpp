/*
 * Vets bus text; NUL needs its own search, being valid UTF-8.
 */
#include "bus_text.h"

#include "platform/utf8_text.h"

namespace device_daemon {

bool isBusString(std::string_view text)
{
    return text.find('\0') == std::string_view::npos && ov::platform::isValidUtf8(text);
}

}  // namespace device_daemon
