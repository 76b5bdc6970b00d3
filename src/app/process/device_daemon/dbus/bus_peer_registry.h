#pragma once
// BusPeerRegistry: the client connections the daemon knows, by unique bus
// name. A connection is known from its first call until the bus reports its
// name gone (NameOwnerChanged with an empty new owner), which is the
// connection's end: the front then releases what it held.
//
// One match rule, taken when the registry is built, reports every name that
// loses its owner; the names of known connections end them, and every lost
// name is forgotten by the send ledger. On a name's first call the registry
// asks the bus, without waiting on the loop, for the caller's pid, effective
// uid and (where the bus offers it, as ProcessFD) a pidfd of the caller
// (GetConnectionCredentials; a caller that has already gone makes this fail,
// and nothing is kept). Until the answer comes the connection's calls are
// held in order. Then it creates the connection's serial queue and client
// proxy and queues the admission on that queue, with the calls behind it. The
// admission reads /proc (the caller's groups, then its code identity in the
// listener) through the pid, and the pidfd shows afterwards that the pid was
// still the caller's; without a pidfd from the bus the admission opens one
// itself, which cannot rule out a pid reused between the bus's answer and
// that open.
//
// Outcomes of an admission, each logged with the listener's rejection line
// when it is not an acceptance:
// - admitted: the connection's calls go to its service object;
// - rejected: the first call that wants a reply is answered with
//   com.orvel.DeviceHelper.Error.NotAuthorized and the reason, every later
//   one is not answered at all (the bus's limit on the caller's pending
//   replies then stops a caller that keeps trying); the name stays known,
//   and rejected, until it goes;
// - a passing failure of the daemon's own (no descriptor for a pidfd or a
//   /proc file, no memory, no thread for the connection's objects): the calls
//   waiting are refused with the reason, and the connection's next call runs
//   the admission again.
// An admission that throws anything else rejects the connection ("client
// admission failed").
//
// Places. At most kMaxConnections connections hold a place (admitted, or
// being admitted), and at most kMaxConnectionsPerUid of one effective uid,
// so that no account can lock the others out. Rejected connections hold
// none. A connection without a place is refused with
// org.freedesktop.DBus.Error.LimitsExceeded, "too many client connections",
// and asks again at its next call.
//
// At most kMaxPendingCalls calls of one connection queued or unanswered at
// once (the method table enforces it), and at most kMaxCredentialQueries
// credential questions to the bus at once (the rest wait their turn).
//
// A connection the send ledger cuts (it does not read what it is sent) is
// ended as if its name had gone; the ledger then keeps it cut, and the
// method table ignores its calls, until the name really goes.
//
// Thread rules: the registry is built, used and destroyed on the loop thread.
// BusPeerSession documents its own fields.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sdbus-c++/TypeTraits.h>

#include "platform/unique_fd.h"

namespace sdbus {
class IObject;
class IProxy;
class MethodCall;
class Variant;
}  // namespace sdbus
namespace ov::platform {
class SerialQueue;
class WorkerPool;
}  // namespace ov::platform

namespace device_daemon {

class BusClientProxy;
class BusConnection;
class BusSendLedger;
class IDeviceHelperBusListener;
class IDeviceHelperBusService;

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
    // Set by the one refusal that answers a rejected connection: any thread.
    std::atomic<bool> rejectionAnswered{false};

    // Tasks of the connection's queue only. Null until admitted, and after
    // the connection has ended.
    std::shared_ptr<IDeviceHelperBusService> service;
    // Tasks of the connection's queue only: the reason when not admitted,
    // and whether that is final (rejected) or a passing failure.
    std::string rejection;
    bool rejectedForGood = false;
};

class BusPeerRegistry {
public:
    static constexpr std::size_t kMaxConnections = 1000;
    static constexpr std::size_t kMaxConnectionsPerUid = kMaxConnections / 8;
    static constexpr std::size_t kMaxPendingCalls = 128;
    static constexpr std::size_t kMaxCredentialQueries = 16;

    enum class State {
        Querying,  // the bus has been asked for the credentials; calls are held
        Admitting,  // the admission is queued or running; calls wait behind it
        Admitted,
        Rejected,
        Unplaced,  // no place was free; the next call asks again
        Unsettled,  // a passing failure; the next call runs the admission again
    };

    // Why a call was refused: the error it is answered with.
    struct Refusal {
        std::string errorName;
        std::string message;
    };
    // A call of the connection in its order: run on its queue, or refused.
    struct HeldCall {
        std::function<void()> run;
        std::function<void(const Refusal&)> refuse;
    };
    // What the bus answered about a caller.
    struct CallerCredentials {
        pid_t pid = 0;
        uid_t euid = 0;
        std::shared_ptr<ov::platform::UniqueFd> pidfd;  // null: the bus offers no ProcessFD
    };

    // One known connection. Loop thread only.
    struct Entry {
        std::shared_ptr<BusPeerSession> session;
        std::unique_ptr<ov::platform::SerialQueue> queue;  // the connection's calls, in order
        State state = State::Querying;
        std::string rejection;  // the reason, once Rejected or Unsettled
        pid_t pid = 0;
        uid_t euid = 0;
        std::shared_ptr<ov::platform::UniqueFd> pidfd;  // the bus's, when it gave one
        bool holdsPlace = false;
        // Calls that came while Querying, in order; queued once admitting.
        std::vector<HeldCall> held;
    };

    // `bus`, `object`, `listener`, `callPool` and `ledger` outlive the
    // registry; `callPool` runs the connections' queues. Loop thread.
    BusPeerRegistry(BusConnection& bus, sdbus::IObject& object, IDeviceHelperBusListener& listener,
                    ov::platform::WorkerPool& callPool, BusSendLedger& ledger);
    // Ends every connection as if its name had gone, and waits for their
    // queues to finish. Loop thread.
    ~BusPeerRegistry();

    BusPeerRegistry(const BusPeerRegistry&) = delete;
    BusPeerRegistry& operator=(const BusPeerRegistry&) = delete;

    // The entry of the sender of `call` (the call being dispatched), created
    // on its first call (state Querying). A connection without a place, or
    // with a passing failure, asks again here. Loop thread.
    Entry& admit(const sdbus::MethodCall& call);

    // Runs `call` for `entry` in the connection's order: held while the
    // credentials are asked, queued after that. False when the queue refuses
    // it (the call is then dropped: its reply answers the failure value). May
    // throw what the pool's post() throws. Loop thread.
    bool queueCall(Entry& entry, HeldCall call);

    // The entry of `uniqueName`, or null. Loop thread.
    Entry* find(const std::string& uniqueName);

    // Connections known now, those holding a place, and connections ended
    // whose queues have not finished yet. Loop thread.
    std::size_t size() const { return entries_.size(); }
    std::size_t placesTaken() const { return placesTaken_; }
    std::size_t endingCount() const { return ending_.size(); }

private:
    using EntryMap = std::map<std::string, std::unique_ptr<Entry>>;

    void askCredentials(const std::string& name);
    void askWaitingCredentials();
    // Loop thread: the bus answered (or failed to) the credentials of `name`.
    void credentialsArrived(const std::string& name, const CallerCredentials* caller);
    // Loop thread: takes a place for `entry` and queues its admission; or
    // leaves it Unplaced.
    void startAdmission(Entry& entry);
    bool takePlace(Entry& entry);
    void givePlace(Entry& entry);
    // Queue task: reads the caller's groups and asks the listener.
    void admitOnQueue(const std::shared_ptr<BusPeerSession>& session, pid_t pid, uid_t euid,
                      const std::shared_ptr<ov::platform::UniqueFd>& busPidfd);
    // Loop thread: the admission's outcome reaches the entry.
    void decided(const std::string& name, State outcome, const std::string& rejection);
    // Loop thread: the bus reported `name` gone.
    void vanished(const std::string& name);
    // Loop thread: the send ledger cut `name`.
    void cutOff(const std::string& name, std::uint64_t unread);
    // Loop thread: takes the entry out, closes its proxy, queues the end of
    // the connection behind its calls and closes its queue.
    void end(EntryMap::iterator it);
    // Loop thread: the ended connection's queue has run its last task.
    void finished(std::uint64_t endingId);
    // Runs `task` on the loop thread unless the registry is gone by then. Any thread.
    void postToLoop(std::function<void(BusPeerRegistry&)> task);

    BusConnection& bus_;
    sdbus::IObject& object_;
    IDeviceHelperBusListener& listener_;
    ov::platform::WorkerPool& callPool_;
    BusSendLedger& ledger_;
    std::unique_ptr<sdbus::IProxy> busDaemon_;  // org.freedesktop.DBus, for credentials
    sdbus::Slot namesLost_;  // NameOwnerChanged with no new owner

    // Loop thread only.
    EntryMap entries_;
    // Ended connections whose queues still run; destroying one waits for its queue.
    std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> ending_;
    std::uint64_t nextEndingId_ = 1;
    std::size_t placesTaken_ = 0;
    std::unordered_map<uid_t, std::size_t> placesByUid_;
    std::size_t credentialQueries_ = 0;  // in flight
    std::deque<std::string> waitingForCredentials_;
    std::uint64_t unplacedRefusals_ = 0;

    // Tasks posted through postToLoop() hold it weakly.
    std::shared_ptr<BusPeerRegistry*> self_;
};

}  // namespace device_daemon
