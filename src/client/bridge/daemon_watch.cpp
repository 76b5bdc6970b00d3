/*
 * Turns the bus's ownership signals for one name into calls of `changed`, made on the event loop's
 * thread; an owner already there at construction is not reported.
 */
#include "daemon_watch.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "framework/bus_interface/bus_names.h"

namespace bridge {

DaemonWatch::DaemonWatch(std::function<void(bool running)> changed)
{
    try {
        connection_ = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        throw std::runtime_error("the system bus cannot be reached: " + e.getMessage());
    }
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
        std::string(ov::bus::kBusName) + "'";
    match_ = connection_->addMatch(rule, [changed = std::move(changed)](sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        message >> name >> oldOwner >> newOwner;
        // A direct handover carries both an old and a new owner, so it reports false and then
        // true.
        if (!oldOwner.empty()) {
            changed(false);
        }
        if (!newOwner.empty()) {
            changed(true);
        }
    });
    connection_->enterEventLoopAsync();
}

DaemonWatch::~DaemonWatch()
{
    // The loop ends first, so that no handler is running when the match goes.
    connection_->leaveEventLoop();
    match_.reset();
}

}  // namespace bridge
