#pragma once
// BusMethodTable: the daemon's methods on the bus, all registered through one
// wrapper, and the filter in front of everything else sd-bus would answer by
// itself. For every call of a method the wrapper
//  1. ignores the call of a connection the send ledger has cut (it does not
//     read what it is sent): no answer, nothing queued;
//  2. finds the caller's connection by its unique name, admitting it on its
//     first call (BusPeerRegistry);
//  3. answers the first call of a rejected connection with
//     com.orvel.DeviceHelper.Error.NotAuthorized and the rejection's reason,
//     and no later one; refuses with org.freedesktop.DBus.Error.LimitsExceeded
//     when the connection has no place in the registry, or already has
//     kMaxPendingCalls calls waiting (a method without reply is then dropped
//     with a line in the log, since nothing may be sent back; except one that
//     releases something, CloseDevice and StopHotplugMonitor, which may take
//     kMaxPendingReleases more places: beyond those the connection is cut, and
//     its end releases all it holds);
//  4. reads the arguments; a string argument longer than kMaxStringBytes
//     (ids, serials, keys, transports, paths) makes the call answer its
//     failure value without reaching the front;
//  5. queues the call on the connection's serial queue: the calls of one
//     connection run in order, one at a time, those of different
//     connections side by side;
//  6. runs the call on the connection's service object, catching everything:
//     a call that throws is answered with its documented failure value
//     (the empty string, "[]", "{}", false, false with three empty strings,
//     false with no bytes);
//  7. posts the reply to the loop, which alone sends, and only within the
//     caller's bound in the send ledger.
// AckFrameNotices is the glue's own: it moves the connection's frame-notice
// window on the loop thread and never reaches the front.
//
// Calls that need no admission (introspection, org.freedesktop.DBus.Peer,
// properties, and calls of unknown methods or with wrong arguments, all
// answered by sd-bus itself) pass a message filter first: each is answered
// only within the caller's bound in the send ledger, and not at all for a cut
// connection.
//
// Every call with a reply is answered at most once: a completion the front
// drops without answering answers with the failure value itself; a reply is
// not sent to a connection that has ended, been cut, or is over its bound.
//
// Thread rules: construction, registerOn(), the wrapper, the filter and the
// destructor on the loop thread. Calls run on their connection's queue; an
// open completes on the open pool; replies come back to the loop through
// BusConnection::post().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <systemd/sd-bus.h>

#include <sdbus-c++/Message.h>

#include "bus_peer_registry.h"

namespace sdbus {
class IObject;
}

namespace device_daemon {

class BusConnection;
class BusSendLedger;
class CallReply;
class IDeviceHelperBusService;

class BusMethodTable {
public:
    // String arguments longer than this are refused.
    static constexpr std::size_t kMaxStringBytes = 4096;
    // Calls that release something may wait beyond kMaxPendingCalls by this many.
    static constexpr std::size_t kMaxPendingReleases = 128;
    // What an answer of sd-bus's own to an introspection costs in the send
    // ledger: the XML of the daemon's object is about 6 KB.
    static constexpr std::uint64_t kIntrospectionBytes = 8192;

    // `bus`, `registry` and `ledger` outlive the table. Loop thread.
    BusMethodTable(BusConnection& bus, BusPeerRegistry& registry, BusSendLedger& ledger);
    // Forgets the calls still unanswered (their replies, should they come,
    // are dropped). Loop thread.
    ~BusMethodTable();

    BusMethodTable(const BusMethodTable&) = delete;
    BusMethodTable& operator=(const BusMethodTable&) = delete;

    // Registers every method of the service interface on `object`, plus the
    // client interface's signals (for introspection), and installs the
    // filter. Call before the object's finishRegistration(). Throws
    // std::logic_error if the table and the interface's list of methods
    // disagree, sdbus::Error if the filter cannot be installed. Loop thread.
    void registerOn(sdbus::IObject& object);

    // Calls held for a reply that has not been sent yet. Loop thread.
    std::size_t unansweredCount() const { return unanswered_.size(); }

    struct Method;  // one row of the table
    // The work of one call, on its connection's queue or (a call that never
    // blocks, on an idle connection) on the loop thread.
    using Job = std::function<void(IDeviceHelperBusService&, const std::shared_ptr<CallReply>&)>;

    // A reply's values: what writes them, and about how many bytes they take.
    struct ReplyValues {
        std::function<void(sdbus::MethodReply&)> write;  // null: no values
        std::uint64_t bytes = 0;
    };

private:
    // A call held on the loop thread until its reply is sent.
    struct Unanswered {
        sdbus::MethodCall call;
        const Method* method;
    };

    // The one wrapper: every method call comes in here.
    void onCall(const Method& method, sdbus::MethodCall& call);
    void dispatch(const Method& method, sdbus::MethodCall& call);
    // Loop thread: holds `call` for its reply and queues `job` behind the
    // connection's earlier calls (or runs it here, see Method).
    void accept(const Method& method, sdbus::MethodCall& call, BusPeerRegistry::Entry& entry, Job job, bool wantsReply);
    // The filter: messages sd-bus would answer itself, within the bound.
    static int filterMessage(sd_bus_message* message, void* userdata, sd_bus_error* error);
    bool mayAnswerItself(sd_bus_message* message);
    // Loop thread: whether a message of `bytes` may go to `destination` now.
    bool maySend(const std::string& destination, std::uint64_t bytes);
    // Runs `job` for `session` (refused when the connection was rejected),
    // answering the failure value when it throws.
    static void runCall(BusPeerSession& session, std::string_view name, const Job& job,
                        const std::shared_ptr<CallReply>& reply);
    // Loop thread: sends the reply of the held call `callId` with `values`
    // (null: the failure value; should writing fail, the failure value too).
    void answer(std::uint64_t callId, const ReplyValues* values);
    // Loop thread: answers the held call `callId` with an error.
    void answerError(std::uint64_t callId, const std::string& errorName, const std::string& message);
    // Loop thread: forgets the held call `callId` without answering it.
    void forget(std::uint64_t callId);
    // Loop thread: answers `call` with an error now, within the bound.
    void sendError(const sdbus::MethodCall& call, const std::string& errorName, const std::string& message);

    BusConnection& bus_;
    BusPeerRegistry& registry_;
    BusSendLedger& ledger_;
    std::vector<std::unique_ptr<Method>> methods_;
    sd_bus_slot* filter_ = nullptr;

    // Loop thread only: calls waiting for their reply, by id.
    std::unordered_map<std::uint64_t, Unanswered> unanswered_;
    std::uint64_t nextCallId_ = 1;
    std::uint64_t droppedForBound_ = 0;
    std::uint64_t refusedForLength_ = 0;

    // Completions hold it weakly: a reply that comes after the table is gone
    // is dropped.
    std::shared_ptr<BusMethodTable*> self_;

    friend class CallReply;
};

}  // namespace device_daemon
