#include "bus_message_bytes.h"

#include <systemd/sd-bus.h>

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

#include <cstring>
#include <string>

#include "bus_raw.h"

namespace device_daemon {

void appendByteArray(sdbus::Message& message, const std::uint8_t* data, std::size_t size)
{
    // sd-bus wants a non-null pointer even for an empty array.
    static const std::uint8_t none = 0;
    const int r = sd_bus_message_append_array(rawMessage(message), 'y', size > 0 ? data : &none, size);
    if (r < 0) {
        throw sdbus::Error(SD_BUS_ERROR_FAILED, std::string("appending a byte array: ") + std::strerror(-r));
    }
}

}  // namespace device_daemon
