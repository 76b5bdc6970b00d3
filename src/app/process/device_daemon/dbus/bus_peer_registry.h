#pragma once
// BusPeerRegistry: the client connections the daemon knows, by unique bus
// name. A connection is known from its first call until the bus reports its
// name gone (NameOwnerChanged with an empty new owner), which is the
// connection's end: the front then releases what it held.
//
// One match rule, taken when the registry is built, reports every name that
// loses its owner; the names of known connections end them. On a name's
// first call the registry asks the bus for the caller's pid and effective
// uid, which the bus took from the socket (GetConnectionCredentials; a caller
// that has already gone makes this fail, and nothing is kept); creates the
// connection's serial queue and client proxy; and queues the admission on
// that queue. The admission reads /proc (the caller's groups, then its code
// identity in the listener), so it runs off the loop thread, and the
// connection's later calls wait behind it on the same queue.
//
// A rejected name stays known, with its reason, until it goes: every call it
// makes is refused with that reason, and the listener logs the rejection
// only once.
//
// Bounds: at most kMaxConnections names; a name beyond that is refused and
// leaves no state. At most
// kMaxPendingCalls calls of one connection queued or unanswered at once.
//
// Thread rules: the registry is built, used and destroyed on the loop thread.
// BusPeerSession documents its own fields.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <sdbus-c++/TypeTraits.h>

namespace sdbus {
class IObject;
class IProxy;
class MethodCall;
}  // namespace sdbus
namespace ov::platform {
class SerialQueue;
class WorkerPool;
}  // namespace ov::platform

namespace device_daemon {

class BusClientProxy;
class BusConnection;
class DeviceHelperBusListener;
class DeviceHelperBusService;

// What the queued calls of one connection share. Held by the registry's
// entry and by every task on the connection's queue.
struct BusPeerSession {
    explicit BusPeerSession(std::string uniqueName) : uniqueName(std::move(uniqueName)) { }

    const std::string uniqueName;
    // Set before the first task is queued, never changed: any thread.
    std::shared_ptr<BusClientProxy> proxy;
    // Calls accepted and not yet answered (or, without reply, not yet run):
    // any thread. Shared separately so that a reply that outlives the
    // session does not keep the session alive.
    const std::shared_ptr<std::atomic<std::size_t>> pendingCalls = std::make_shared<std::atomic<std::size_t>>(0);

    // Tasks of the connection's queue only. Null until admitted, and after
    // the connection has ended.
    std::shared_ptr<DeviceHelperBusService> service;
    // Tasks of the connection's queue only: the reason when rejected.
    std::string rejection;
};

class BusPeerRegistry {
public:
    static constexpr std::size_t kMaxConnections = 1000;
    static constexpr std::size_t kMaxPendingCalls = 128;

    enum class State { Admitting, Admitted, Rejected };

    // One known connection. Loop thread only.
    struct Entry {
        std::shared_ptr<BusPeerSession> session;
        std::unique_ptr<ov::platform::SerialQueue> queue;  // the connection's calls, in order
        State state = State::Admitting;
        std::string rejection;  // the reason, once Rejected
        pid_t pid = 0;
        uid_t euid = 0;
    };

    // Why a call could not be given a connection; the wrapper answers with it.
    struct Refusal {
        std::string errorName;
        std::string message;
    };

    // `bus`, `object`, `listener` and `callPool` outlive the registry;
    // `callPool` runs the connections' queues. Loop thread.
    BusPeerRegistry(BusConnection& bus, sdbus::IObject& object, DeviceHelperBusListener& listener,
                    ov::platform::WorkerPool& callPool);
    // Ends every connection as if its name had gone, and waits for their
    // queues to finish. Loop thread.
    ~BusPeerRegistry();

    BusPeerRegistry(const BusPeerRegistry&) = delete;
    BusPeerRegistry& operator=(const BusPeerRegistry&) = delete;

    // The entry of the sender of `call` (the call being dispatched), created
    // on its first call as described above. On refusal, `refusal` says why
    // and nothing is kept: the registry is full, or the sender's credentials
    // cannot be had (it has gone). Loop
    // thread.
    Entry* admit(const sdbus::MethodCall& call, Refusal& refusal);

    // The entry of `uniqueName`, or null. Loop thread.
    Entry* find(const std::string& uniqueName);

    // Connections known now, and connections ended whose queues have not
    // finished yet. Loop thread.
    std::size_t size() const { return entries_.size(); }
    std::size_t endingCount() const { return ending_.size(); }

private:
    Entry* create(const std::string& name, const sdbus::MethodCall& call, Refusal& refusal);
    // Queue task: reads the caller's groups and asks the listener.
    void admitOnQueue(const std::shared_ptr<BusPeerSession>& session, pid_t pid, uid_t euid);
    // Loop thread: the admission's outcome reaches the entry.
    void decided(const std::string& name, bool admitted, const std::string& rejection);
    // Loop thread: the bus reported `name` gone.
    void vanished(const std::string& name);
    // Loop thread: takes the entry out, closes its proxy, queues the end of
    // the connection behind its calls and closes its queue.
    void end(std::map<std::string, std::unique_ptr<Entry>>::iterator it);
    // Loop thread: the ended connection's queue has run its last task.
    void finished(std::uint64_t endingId);
    // Runs `task` on the loop thread unless the registry is gone by then. Any thread.
    void postToLoop(std::function<void(BusPeerRegistry&)> task);

    BusConnection& bus_;
    sdbus::IObject& object_;
    DeviceHelperBusListener& listener_;
    ov::platform::WorkerPool& callPool_;
    std::unique_ptr<sdbus::IProxy> busDaemon_;  // org.freedesktop.DBus, for credentials
    sdbus::Slot namesLost_;  // NameOwnerChanged with no new owner

    // Loop thread only.
    std::map<std::string, std::unique_ptr<Entry>> entries_;
    // Ended connections whose queues still run; destroying one waits for its queue.
    std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> ending_;
    std::uint64_t nextEndingId_ = 1;
    std::uint64_t refusedForCapacity_ = 0;

    // Tasks posted through postToLoop() hold it weakly.
    std::shared_ptr<BusPeerRegistry*> self_;
};

}  // namespace device_daemon
