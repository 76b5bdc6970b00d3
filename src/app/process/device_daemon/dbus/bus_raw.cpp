#include "bus_raw.h"

#include <sdbus-c++/sdbus-c++.h>

namespace device_daemon {
namespace {

// A class derived from Message may name its protected member, and the pointer
// to member it forms applies to any Message.
struct MessageAccess : sdbus::Message {
    static sd_bus_message* raw(sdbus::Message& message)
    {
        return static_cast<sd_bus_message*>(message.*(&MessageAccess::msg_));
    }
};

}  // namespace

sd_bus_message* rawMessage(sdbus::Message& message)
{
    return MessageAccess::raw(message);
}

sd_bus* rawBus(sdbus::IConnection& connection)
{
    // Every message knows its connection: make one, ask it, let it go.
    const std::unique_ptr<sdbus::IProxy> probe =
        sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    sdbus::MethodCall call = probe->createMethodCall("org.freedesktop.DBus.Peer", "Ping");
    return sd_bus_message_get_bus(rawMessage(call));
}

}  // namespace device_daemon
