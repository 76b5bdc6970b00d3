#pragma once
// DaemonWatch: the device helper's bus name on the system bus, watched on a
// connection of its own. The daemon's restart (systemd restarts it after a
// crash or the open watchdog, and the bus starts it again on the next call)
// leaves a client none the wiser otherwise: its calls simply work again, but
// the new daemon has forgotten which client receives its messages.
//
// Threads: `changed` runs on the watch's own bus thread, with true when the
// name gets an owner and false when it loses one; it must only hand the news
// on. The destructor stops that thread; construct and destroy on one thread.

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <memory>

namespace bridge {

class DaemonWatch {
public:
    // Throws std::runtime_error when the system bus cannot be reached.
    explicit DaemonWatch(std::function<void(bool running)> changed);
    ~DaemonWatch();

    DaemonWatch(const DaemonWatch&) = delete;
    DaemonWatch& operator=(const DaemonWatch&) = delete;

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    sdbus::Slot match_;
};

}  // namespace bridge
