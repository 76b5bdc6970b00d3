#pragma once
// BusMethodTable: the daemon's methods on the bus, all registered through one
// wrapper. For every call the wrapper
//  1. finds the caller's connection by its unique name, admitting it on its
//     first call (BusPeerRegistry);
//  2. refuses the call of a rejected connection with
//     com.orvel.DeviceHelper.Error.NotAuthorized and the rejection's reason,
//     and refuses with org.freedesktop.DBus.Error.LimitsExceeded when the
//     registry is full or the connection already has kMaxPendingCalls calls
//     waiting (a method without reply is then dropped, since nothing may be
//     sent back);
//  3. reads the arguments and queues the call on the connection's serial
//     queue: the calls of one connection run in order, one at a time, those
//     of different connections side by side;
//  4. runs the call on the connection's service object, catching everything:
//     a call that throws is answered with its documented failure value
//     (the empty string, "[]", "{}", false, false with three empty strings,
//     false with no bytes);
//  5. posts the reply to the loop, which alone sends.
// AckFrameNotices is the glue's own: it moves the connection's frame-notice
// window on the loop thread and never reaches the front.
//
// Every call with a reply is answered exactly once: a completion the front
// drops without answering answers with the failure value itself.
//
// Thread rules: construction, registerOn(), the wrapper and the destructor on
// the loop thread. Calls run on their connection's queue; an open completes on
// the open pool; replies come back to the loop through BusConnection::post().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sdbus-c++/Message.h>

namespace sdbus {
class IObject;
}

namespace device_daemon {

class BusConnection;
class BusPeerRegistry;
class CallReply;
class DeviceHelperBusService;
struct BusPeerSession;

class BusMethodTable {
public:
    // `bus` and `registry` outlive the table. Loop thread.
    BusMethodTable(BusConnection& bus, BusPeerRegistry& registry);
    // Forgets the calls still unanswered (their replies, should they come,
    // are dropped). Loop thread.
    ~BusMethodTable();

    BusMethodTable(const BusMethodTable&) = delete;
    BusMethodTable& operator=(const BusMethodTable&) = delete;

    // Registers every method of the service interface on `object`, plus the
    // client interface's signals (for introspection). Call before the
    // object's finishRegistration(). Throws std::logic_error if the table
    // and the interface's list of methods disagree. Loop thread.
    void registerOn(sdbus::IObject& object);

    // Calls held for a reply that has not been sent yet. Loop thread.
    std::size_t unansweredCount() const { return unanswered_.size(); }

    struct Method;  // one row of the table
    // The work of one call, on its connection's queue or (a call that never
    // blocks, on an idle connection) on the loop thread.
    using Job = std::function<void(DeviceHelperBusService&, const std::shared_ptr<CallReply>&)>;

private:
    using ReplyWriter = std::function<void(sdbus::MethodReply&)>;
    // A call held on the loop thread until its reply is sent.
    struct Unanswered {
        sdbus::MethodCall call;
        const Method* method;
    };

    // The one wrapper: every method call comes in here.
    void onCall(const Method& method, sdbus::MethodCall& call);
    void dispatch(const Method& method, sdbus::MethodCall& call);
    // Runs `job` for `session` (refused when the connection was rejected),
    // answering the failure value when it throws.
    static void runCall(BusPeerSession& session, std::string_view name, const Job& job,
                        const std::shared_ptr<CallReply>& reply);
    // Loop thread: sends the reply of the held call `callId`, writing it with
    // `writer` (or, should that fail, with the call's failure value).
    void answer(std::uint64_t callId, const ReplyWriter& writer);
    // Loop thread: answers the held call `callId` with an error.
    void answerError(std::uint64_t callId, const std::string& errorName, const std::string& message);

    BusConnection& bus_;
    BusPeerRegistry& registry_;
    std::vector<std::unique_ptr<Method>> methods_;

    // Loop thread only: calls waiting for their reply, by id.
    std::unordered_map<std::uint64_t, Unanswered> unanswered_;
    std::uint64_t nextCallId_ = 1;
    std::uint64_t droppedForBound_ = 0;

    // Completions hold it weakly: a reply that comes after the table is gone
    // is dropped.
    std::shared_ptr<BusMethodTable*> self_;

    friend class CallReply;
};

}  // namespace device_daemon
