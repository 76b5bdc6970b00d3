#pragma once
// BusConnection: the daemon's connection to the system bus, served by the
// main loop instead of a thread of its own. The loop watches the bus socket
// (readable: dispatch what arrived; writable while sd-bus holds output it
// could not write at once) and a timer for sd-bus's own deadlines (a reply it
// waits for, a message already read into its queue but not yet dispatched).
//
// Every send goes out on the loop thread: sd-bus is not made for concurrent
// use, and a large message written from another thread can stall that thread
// and the loop behind the connection's lock. Workers hand their sends to
// post(), which runs them on the loop and re-checks what the socket must be
// watched for afterwards.
//
// Thread rules: the constructor, the destructor and every operation except
// post() run on the loop thread. post() may be called from any thread.
//
// Lifetime: the loop outlives the connection. Tasks posted here that are still
// queued in the loop when the connection goes are skipped when they come up.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

typedef struct sd_bus sd_bus;
namespace sdbus {
class IConnection;
}
namespace ov::platform {
class EventLoop;
}

namespace device_daemon {

class BusConnection {
public:
    // Called on the loop thread when the bus connection is lost (the bus went
    // away or closed the connection); nothing is dispatched afterwards.
    using LostHandler = std::function<void(const std::string& why)>;

    // Connects to the system bus: DBUS_SYSTEM_BUS_ADDRESS when set, the
    // standard socket otherwise; and starts serving it on `loop`. Throws
    // sdbus::Error when the bus cannot be reached, std::system_error when no
    // timer can be made. Loop thread only.
    explicit BusConnection(ov::platform::EventLoop& loop);
    // Stops serving the connection and closes it (queued output is flushed
    // first). Loop thread only.
    ~BusConnection();

    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // The sdbus-c++ connection, for registering objects and matches and for
    // sending. Use it on the loop thread only; call refresh() after a send
    // made outside post() and outside a dispatch.
    sdbus::IConnection& connection() { return *connection_; }
    ov::platform::EventLoop& loop() { return loop_; }
    // The sd-bus connection under it, for what sdbus-c++ does not offer (the
    // message filter, calls whose reply is read as a message). Loop thread.
    sd_bus* raw() const { return raw_; }

    // Takes `name` on the bus. Register the objects first: a call can arrive as
    // soon as the name is ours. Throws sdbus::Error when the bus refuses (the
    // name is taken or the policy does not allow us to own it). Loop thread.
    void requestName(const std::string& name);

    // Our unique name on the bus (":1.7"). Loop thread.
    std::string uniqueName() const;

    // Runs `send` on the loop thread, then re-checks the socket's watch. An
    // exception `send` throws is logged and goes no further. Any thread.
    void post(std::function<void()> send);

    // Re-reads from sd-bus what the socket must be watched for and when its
    // next deadline is, and updates the loop's watch and the timer. Loop thread.
    void refresh();

    // Called once when the connection is lost. Default: stop the loop. Loop thread.
    void setLostHandler(LostHandler handler) { lostHandler_ = std::move(handler); }

    // A dispatch round handles at most this many messages before it lets the
    // loop serve posted tasks and other descriptors; the timer brings the
    // remainder back at once.
    static constexpr std::size_t kDispatchBatch = 64;

private:
    // Loop thread: dispatches up to kDispatchBatch messages, then refresh().
    void dispatch();
    void watchSocket(short events);
    void armTimer(unsigned long long deadlineUsec);
    void lose(const std::string& why);

    ov::platform::EventLoop& loop_;
    std::unique_ptr<sdbus::IConnection> connection_;
    sd_bus* raw_ = nullptr;  // connection_'s own
    ov::platform::UniqueFd timer_;  // CLOCK_MONOTONIC timerfd for sd-bus deadlines
    // Loop thread only, like everything below.
    int socket_ = -1;  // the bus socket as last registered with the loop
    short watchedEvents_ = 0;  // what the loop watches the socket for
    unsigned long long armedDeadline_ = ~0ULL;  // absolute usec; ~0 = timer disarmed
    bool lost_ = false;
    LostHandler lostHandler_;
    // Tasks posted through post() hold it weakly: gone, they do nothing.
    std::shared_ptr<BusConnection*> self_;
};

}  // namespace device_daemon
