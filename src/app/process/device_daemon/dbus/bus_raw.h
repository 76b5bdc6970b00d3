#pragma once
// sdbus-c++ 1.2 keeps the sd-bus message in a protected member and offers no
// accessor, neither for the message nor for the sd-bus connection. The few
// places that need sd-bus itself (a byte array in one piece, the message
// filter, calls whose reply must be read as a message) reach them here.

#include <systemd/sd-bus.h>

namespace sdbus {
class Message;
class IConnection;
}  // namespace sdbus

namespace device_daemon {

// The sd-bus message `message` wraps. Not referenced: valid while `message`
// is. The thread that owns the message.
sd_bus_message* rawMessage(sdbus::Message& message);

// The sd-bus connection behind `connection`. Not referenced: valid while
// `connection` is. The connection's thread.
sd_bus* rawBus(sdbus::IConnection& connection);

}  // namespace device_daemon
