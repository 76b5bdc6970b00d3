// message_forger: what another account on the bus can send to a client:
// signals of the client interface addressed to the client's unique name, as
// if the daemon had sent them, and NameOwnerChanged signals that claim the
// daemon's name changed hands, well-formed and not. Then a call to the bus,
// whose answer means the bus has handled (and passed on) everything sent
// before it.
//
//   message_forger DESTINATION    prints "forged N" (the signals sent)
//
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/bus_interface/bus_names.h"

namespace {

constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
const std::string kCamera = "04fc:5a01:VCAM0001";

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: message_forger DESTINATION\n");
        return 2;
    }
    const std::string destination = argv[1];
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto bus = sdbus::createProxy(*connection, kBusDriver, kBusPath);
        std::string daemon;
        {
            auto call = bus->createMethodCall(kBusDriver, "GetNameOwner");
            call << std::string(ov::bus::kBusName);
            bus->callMethod(call) >> daemon;
        }
        const std::string self = connection->getUniqueName();
        auto client = sdbus::createObject(*connection, std::string(ov::bus::kObjectPath));
        auto driver = sdbus::createObject(*connection, kBusPath);
        const std::string interface(ov::bus::kClientInterface);
        namespace s = ov::bus::signals;
        int sent = 0;
        auto send = [&](sdbus::Signal signal) {
            signal.setDestination(destination);
            signal.send();
            ++sent;
        };
        auto hotplug = [&](const std::string& serial) {
            auto signal = client->createSignal(interface, std::string(s::kDeviceHotplug));
            signal << int32_t{1276} << int32_t{23041} << serial << serial << std::string("Forger")
                   << std::string("Forged Camera") << true;
            send(std::move(signal));
        };
        auto ownerChanged = [&](const std::string& from, const std::string& to) {
            auto signal = driver->createSignal(kBusDriver, "NameOwnerChanged");
            signal << std::string(ov::bus::kBusName) << from << to;
            send(std::move(signal));
        };

        // A camera that is not there, a still the daemon did not save, a
        // press nobody made.
        hotplug("FORGED1");
        {
            auto signal = client->createSignal(interface, std::string(s::kStillImageSaved));
            signal << kCamera << int32_t{0} << std::string("/tmp/forged-still.jpg");
            send(std::move(signal));
        }
        {
            auto signal = client->createSignal(interface, std::string(s::kHardButtonPressed));
            signal << kCamera;
            send(std::move(signal));
        }
        // Frame notices the daemon never sent: counted, they would push the
        // client's acknowledgements past what the daemon sent.
        for (int i = 0; i < 200; ++i) {
            auto signal = client->createSignal(interface, std::string(s::kFrameReceived));
            signal << kCamera << std::vector<uint8_t>{} << int32_t{640} << int32_t{480} << std::string("bgr24")
                   << int64_t{1};
            send(std::move(signal));
        }
        // The daemon leaving, then this connection taking its name, then a
        // camera "from the daemon".
        ownerChanged(daemon, "");
        ownerChanged("", self);
        hotplug("FORGED2");
        // Signals of the wrong shape.
        {
            auto signal = driver->createSignal(kBusDriver, "NameOwnerChanged");
            signal << int32_t{1};
            send(std::move(signal));
        }
        {
            auto signal = client->createSignal(interface, std::string(s::kFrameReceived));
            signal << std::string("not a frame");
            send(std::move(signal));
        }
        // Everything above has reached the destination's queue once the bus
        // answers this.
        auto call = bus->createMethodCall(kBusDriver, "GetId");
        std::string id;
        bus->callMethod(call) >> id;
        std::printf("forged %d\n", sent);
        return 0;
    } catch (const sdbus::Error& e) {
        std::printf("error %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    }
}
