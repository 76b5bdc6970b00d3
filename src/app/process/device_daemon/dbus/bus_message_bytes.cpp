#include "bus_message_bytes.h"

#include <systemd/sd-bus.h>

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

#include <cstring>
#include <string>

namespace device_daemon {
namespace {

// sdbus-c++ keeps the sd-bus message in a protected member and offers no
// accessor. A class derived from Message may name that member, and the
// pointer to member it forms applies to any Message.
struct MessageAccess : sdbus::Message {
    static sd_bus_message* raw(sdbus::Message& message)
    {
        return static_cast<sd_bus_message*>(message.*(&MessageAccess::msg_));
    }
};

}  // namespace

void appendByteArray(sdbus::Message& message, const std::uint8_t* data, std::size_t size)
{
    // sd-bus wants a non-null pointer even for an empty array.
    static const std::uint8_t none = 0;
    const int r = sd_bus_message_append_array(MessageAccess::raw(message), 'y', size > 0 ? data : &none, size);
    if (r < 0) {
        throw sdbus::Error(SD_BUS_ERROR_FAILED, std::string("appending a byte array: ") + std::strerror(-r));
    }
}

}  // namespace device_daemon
