// bare_bus_server: the baseline of the bus benchmark. A plain sdbus-c++ server
// on sdbus-c++'s own event loop that owns the daemon's name and answers
// GetVersion and QueryDeviceLease with constants: what one call costs on this
// bus without the daemon's glue (admission, queues, loop integration).
// Prints "ready UNIQUE-NAME"; ends on SIGTERM.

#include <cstdio>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "framework/bus_interface/bus_names.h"

int main()
{
    auto connection = sdbus::createSystemBusConnection();
    auto object = sdbus::createObject(*connection, std::string(ov::bus::kObjectPath));
    const std::string interface(ov::bus::kServiceInterface);
    object->registerMethod(std::string(ov::bus::methods::kGetVersion)).onInterface(interface).implementedAs([] {
        return std::string("1.1.0.2");
    });
    object->registerMethod(std::string(ov::bus::methods::kQueryDeviceLease)).onInterface(interface).implementedAs([] {
        return std::string("{}");
    });
    object->finishRegistration();
    connection->requestName(std::string(ov::bus::kBusName));
    std::printf("ready %s\n", connection->getUniqueName().c_str());
    std::fflush(stdout);
    connection->enterEventLoop();
    return 0;
}
