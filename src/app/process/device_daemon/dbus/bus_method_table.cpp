#include "bus_method_table.h"

#include <systemd/sd-bus.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/process/device_daemon/front/device_helper_bus_front.h"
#include "bus_client_proxy.h"
#include "bus_connection.h"
#include "bus_message_bytes.h"
#include "bus_peer_registry.h"
#include "bus_send_ledger.h"
#include "bus_text.h"
#include "framework/bus_interface/bus_names.h"
#include "platform/event_loop.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

namespace device_daemon {

namespace {

constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

using ReplyValues = BusMethodTable::ReplyValues;
using StreamReply = IDeviceHelperBusService::StreamReply;
using ControlReply = IDeviceHelperBusService::ControlReply;

// A string or an array on the bus: its bytes, a length word and a terminator.
std::uint64_t wireBytes(const std::string& text)
{
    return text.size() + 8;
}

// The reply's values, as they go on the bus.
ReplyValues valuesOf(const std::string& value)
{
    std::string text = busString(value);
    const std::uint64_t bytes = wireBytes(text);
    return {[text = std::move(text)](sdbus::MethodReply& reply) { reply << text; }, bytes};
}

ReplyValues valuesOf(bool value)
{
    return {[value](sdbus::MethodReply& reply) { reply << value; }, 4};
}

ReplyValues valuesOf(const StreamReply& value)
{
    std::string shm = busString(value.shmName), notEmpty = busString(value.semNotEmptyName),
                empty = busString(value.semEmptyName);
    const std::uint64_t bytes = 4 + wireBytes(shm) + wireBytes(notEmpty) + wireBytes(empty);
    return {[ok = value.ok, shm = std::move(shm), notEmpty = std::move(notEmpty),
             empty = std::move(empty)](sdbus::MethodReply& reply) { reply << ok << shm << notEmpty << empty; },
            bytes};
}

ReplyValues valuesOf(const ControlReply& value)
{
    return {[ok = value.ok, data = value.data](sdbus::MethodReply& reply) {
                reply << ok;
                appendByteArray(reply, data.data(), data.size());
            },
            4 + value.data.size() + 8};
}

// The empty reply of a method without values.
ReplyValues noValues()
{
    return {nullptr, 0};
}

}  // namespace

// The completion of one call. Completing posts the reply to the loop; only
// the first completion counts, and a completion dropped unused answers with
// the call's failure value. Any thread.
class CallReply {
public:
    // `callId` 0: the call has no reply; completing only ends its pending count.
    CallReply(ov::platform::EventLoop& loop, std::weak_ptr<BusMethodTable*> table, std::uint64_t callId,
              std::shared_ptr<std::atomic<std::size_t>> pendingCalls)
        : loop_(loop), table_(std::move(table)), callId_(callId), pendingCalls_(std::move(pendingCalls))
    {
    }
    ~CallReply() { complete(std::nullopt); }

    // A copy would have its own done_ flag and would lower the pending count a second time.
    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;

    // Answers with `values`; none answers with the failure value.
    void complete(std::optional<ReplyValues> values)
    {
        if (!finish()) {
            return;
        }
        toLoop([id = callId_, values = std::move(values)](BusMethodTable& table) {
            table.answer(id, values ? &*values : nullptr);
        });
    }

    // Shares finish() with complete(), so whichever of the two comes first decides the answer.
    void refuse(std::string errorName, std::string message)
    {
        if (!finish()) {
            return;
        }
        toLoop([id = callId_, errorName = std::move(errorName), message = std::move(message)](BusMethodTable& table) {
            table.answerError(id, errorName, message);
        });
    }

    // Never answers: the call is forgotten.
    void drop()
    {
        if (!finish()) {
            return;
        }
        toLoop([id = callId_](BusMethodTable& table) { table.forget(id); });
    }

private:
    // True for the first completion, which also ends the pending count.
    bool finish()
    {
        // Test and set are one atomic step: when two threads complete at the same moment, one of
        // them sees false and goes on.
        if (done_.exchange(true)) {
            return false;
        }
        // The slot is freed here and not when the reply is sent, so the count can be lower than
        // the number of the connection's calls still in unanswered_.
        pendingCalls_->fetch_sub(1);
        // Real ids start at 1, so 0 can stand for a call without reply: its completion lowers the
        // count and posts nothing.
        return callId_ != 0;
    }

    void toLoop(std::function<void(BusMethodTable&)> task)
    {
        // The weak pointer is locked on the loop thread, where the table's destructor runs too, so
        // a table found alive stays alive until the task ends.
        loop_.post([table = table_, task = std::move(task)] {
            const std::shared_ptr<BusMethodTable*> self = table.lock();
            if (!self) {
                return;
            }
            // Stops exceptions of the task here, since they would otherwise unwind into the event
            // loop.
            try {
                // The task may leave output that the socket could not take at once; the refresh()
                // after it makes the loop watch for the socket becoming writable.
                task(**self);
                (*self)->bus_.refresh();
            } catch (const std::exception& e) {
                ov::platform::systemLog("[BusMethodTable] reply failed: %s", e.what());
            }
        });
    }

    // Has to outlive every CallReply, because even the destructor may post to it.
    ov::platform::EventLoop& loop_;
    const std::weak_ptr<BusMethodTable*> table_;
    const std::uint64_t callId_;
    // Shared, so that a reply kept by an open in progress can lower the count even if the session
    // has gone.
    const std::shared_ptr<std::atomic<std::size_t>> pendingCalls_;
    std::atomic<bool> done_{false};
};

struct BusMethodTable::Method {
    std::string_view name;
    // Loop thread: reads the call's arguments and returns the work to queue.
    std::function<Job(sdbus::MethodCall&)> read;
    // The documented failure value; no values for a reply without them.
    ReplyValues failure;
    // Set for the glue's own methods: handled at once on the loop thread.
    std::function<void(BusPeerRegistry::Entry&, sdbus::MethodCall&)> onLoop;
    // A call that never blocks (no device, no lock held for long) runs on the
    // loop thread when its connection has nothing queued or unanswered: the
    // order of the connection's calls is kept, and the hop to a pool thread
    // and back, which would cost more than the call, is saved.
    bool runsInlineWhenIdle = false;
    // A call without reply that releases what the connection holds: never
    // dropped for the pending bound (see the header).
    bool releases = false;
};

namespace {

using Method = BusMethodTable::Method;
using Job = BusMethodTable::Job;

// Parameters of the service may be const references; decay_t makes the tuple own its values, which
// the job reads after the handler of the message has returned.
template <typename... Args>
std::tuple<std::decay_t<Args>...> readArguments(sdbus::MethodCall& call)
{
    std::tuple<std::decay_t<Args>...> arguments;
    // The fold extracts from left to right: for OpenDevice it becomes ((call >> vid) >> pid) >>
    // serial. Without arguments it is just `call`, and nothing is read.
    std::apply([&call](auto&... argument) { (void)(call >> ... >> argument); }, arguments);
    return arguments;
}

// The longest string among the arguments (0 without strings).
template <typename Tuple>
std::size_t longestString(const Tuple& arguments)
{
    std::size_t longest = 0;
    std::apply(
        [&longest](const auto&... argument) {
            auto measure = [&longest](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                    longest = std::max(longest, value.size());
                }
            };
            (measure(argument), ...);
            (void)measure;
        },
        arguments);
    return longest;
}

// The work of a call refused for an over-long argument: its failure value,
// in its turn among the connection's calls.
Job refusedJob()
{
    return [](IDeviceHelperBusService&, const std::shared_ptr<CallReply>& reply) { reply->complete(std::nullopt); };
}

void logRefusedForLength(std::string_view method, const sdbus::MethodCall& call, std::size_t length,
                         std::uint64_t& refused)
{
    if (refused++ % 100 == 0) {
        ov::platform::systemLog("[BusMethodTable] refusing %.*s from %s: a string argument of %zu bytes (%llu refused)",
                                static_cast<int>(method.size()), method.data(), call.getSender().c_str(), length,
                                static_cast<unsigned long long>(refused));
    }
}

// Reads the call's arguments: a string among them longer than
// kMaxStringBytes makes the call's work its failure value, otherwise the work
// is `work(arguments)`.
template <typename... Args, typename Work>
std::function<Job(sdbus::MethodCall&)> readerOf(std::string_view name, std::uint64_t& refusedForLength, Work work)
{
    return [name, &refusedForLength, work = std::move(work)](sdbus::MethodCall& call) -> Job {
        auto arguments = readArguments<Args...>(call);
        if (const std::size_t longest = longestString(arguments); longest > BusMethodTable::kMaxStringBytes) {
            logRefusedForLength(name, call, longest, refusedForLength);
            return refusedJob();
        }
        return work(std::move(arguments));
    };
}

// A call of the service that returns its reply's values.
template <typename R, typename... Args>
std::unique_ptr<Method> serviceCall(std::string_view name, R (IDeviceHelperBusService::*function)(Args...),
                                    const R& failure, std::uint64_t& refusedForLength)
{
    auto method = std::make_unique<Method>();
    method->name = name;
    method->failure = valuesOf(failure);
    method->read = readerOf<Args...>(name, refusedForLength, [function](auto arguments) -> Job {
        return [function, arguments = std::move(arguments)](IDeviceHelperBusService& service,
                                                            const std::shared_ptr<CallReply>& reply) {
            const R result =
                std::apply([&](const auto&... argument) { return (service.*function)(argument...); }, arguments);
            reply->complete(valuesOf(result));
        };
    });
    return method;
}

// A call of the service without reply values (an empty reply, or none).
template <typename... Args>
std::unique_ptr<Method> serviceCall(std::string_view name, void (IDeviceHelperBusService::*function)(Args...),
                                    std::uint64_t& refusedForLength)
{
    auto method = std::make_unique<Method>();
    method->name = name;
    method->failure = noValues();
    method->read = readerOf<Args...>(name, refusedForLength, [function](auto arguments) -> Job {
        return [function, arguments = std::move(arguments)](IDeviceHelperBusService& service,
                                                            const std::shared_ptr<CallReply>& reply) {
            std::apply([&](const auto&... argument) { (service.*function)(argument...); }, arguments);
            reply->complete(noValues());
        };
    });
    return method;
}

// OpenDevice answers from the open pool, once the device is open.
std::unique_ptr<Method> openDeviceCall(std::uint64_t& refusedForLength)
{
    auto method = std::make_unique<Method>();
    method->name = ov::bus::methods::kOpenDevice;
    method->failure = valuesOf(std::string());
    method->read =
        readerOf<int, int, std::string>(ov::bus::methods::kOpenDevice, refusedForLength, [](auto arguments) -> Job {
            return [arguments = std::move(arguments)](IDeviceHelperBusService& service,
                                                      const std::shared_ptr<CallReply>& reply) {
                const auto& [vid, pid, serial] = arguments;
                service.openDevice(vid, pid, serial,
                                   [reply](const std::string& deviceId) { reply->complete(valuesOf(deviceId)); });
            };
        });
    return method;
}

// The client acknowledges the frame notices it has received.
std::unique_ptr<Method> ackFrameNoticesCall()
{
    auto method = std::make_unique<Method>();
    method->name = ov::bus::methods::kAckFrameNotices;
    method->onLoop = [](BusPeerRegistry::Entry& entry, sdbus::MethodCall& call) {
        std::uint64_t received = 0;
        call >> received;
        entry.session->proxy->acknowledgeFrames(received);
    };
    return method;
}

std::vector<std::unique_ptr<Method>> makeMethods(std::uint64_t& refused)
{
    namespace m = ov::bus::methods;
    using S = IDeviceHelperBusService;
    const std::string none;
    std::vector<std::unique_ptr<Method>> methods;
    methods.push_back(serviceCall(m::kGetVersion, &S::getVersion, none, refused));
    methods.back()->runsInlineWhenIdle = true;  // a constant
    methods.push_back(serviceCall(m::kEnumerateDevices, &S::enumerateDevices, std::string("[]"), refused));
    methods.push_back(serviceCall(m::kAcquireDeviceLease, &S::acquireDeviceLease, none, refused));
    methods.push_back(serviceCall(m::kConfirmDeviceLease, &S::confirmDeviceLease, false, refused));
    methods.push_back(serviceCall(m::kReleaseDeviceLease, &S::releaseDeviceLease, false, refused));
    methods.push_back(serviceCall(m::kQueryDeviceLease, &S::queryDeviceLease, std::string("{}"), refused));
    methods.back()->runsInlineWhenIdle = true;  // the lease's leaf lock, held briefly
    methods.push_back(openDeviceCall(refused));
    methods.push_back(
        serviceCall(m::kGetSupportedResolutions, &S::getSupportedResolutions, std::string("[]"), refused));
    methods.push_back(serviceCall(m::kCloseDevice, &S::closeDevice, refused));
    methods.back()->releases = true;  // the device and the lease
    methods.push_back(serviceCall(m::kStartStreaming, &S::startStreaming, StreamReply{}, refused));
    methods.push_back(
        serviceCall(m::kStartStreamingWithOptions, &S::startStreamingWithOptions, StreamReply{}, refused));
    methods.push_back(serviceCall(m::kStopStreaming, &S::stopStreaming, refused));
    methods.push_back(serviceCall(m::kResetAllSessions, &S::resetAllSessions, refused));
    methods.push_back(serviceCall(m::kSetDeviceControl, &S::setDeviceControl, false, refused));
    methods.push_back(serviceCall(m::kGetDeviceControl, &S::getDeviceControl, ControlReply{}, refused));
    methods.push_back(serviceCall(m::kStartHotplugMonitor, &S::startHotplugMonitor, false, refused));
    methods.push_back(serviceCall(m::kStopHotplugMonitor, &S::stopHotplugMonitor, refused));
    methods.back()->releases = true;  // the monitor
    methods.push_back(serviceCall(m::kSetHardDetect, &S::setHardDetect, false, refused));
    methods.push_back(serviceCall(m::kRequestRawCapture, &S::requestRawCapture, refused));
    methods.push_back(serviceCall(m::kSetStillImageInStream, &S::setStillImageInStream, refused));
    methods.push_back(ackFrameNoticesCall());
    methods.push_back(serviceCall(m::kGetDeviceControls, &S::getDeviceControls, std::string("[]"), refused));
    return methods;
}

// The throw is meant for startup: registerOn() looks up each row once, so the later lookups made
// for every call find their entry.
const ov::bus::MethodSignature& signatureOf(std::string_view name)
{
    for (const ov::bus::MethodSignature& signature : ov::bus::kMethods) {
        if (signature.name == name) {
            return signature;
        }
    }
    throw std::logic_error("method " + std::string(name) + " is not in the bus interface");
}

}  // namespace

BusMethodTable::BusMethodTable(BusConnection& bus, BusPeerRegistry& registry, BusSendLedger& ledger)
    : bus_(bus), registry_(registry), ledger_(ledger), methods_(makeMethods(refusedForLength_)),
      self_(std::make_shared<BusMethodTable*>(this))
{
}

BusMethodTable::~BusMethodTable()
{
    assert(bus_.loop().isLoopThread());
    sd_bus_slot_unref(filter_);
    self_.reset();
    unanswered_.clear();
}

void BusMethodTable::registerOn(sdbus::IObject& object)
{
    if (methods_.size() != ov::bus::kMethods.size()) {
        throw std::logic_error("the method table and the bus interface disagree");
    }
    for (const auto& method : methods_) {
        const ov::bus::MethodSignature& signature = signatureOf(method->name);
        sdbus::Flags flags;
        if (signature.noReply) {
            flags.set(sdbus::Flags::METHOD_NO_REPLY);
        }
        object.registerMethod(
            std::string(ov::bus::kServiceInterface), std::string(signature.name), std::string(signature.in),
            std::string(signature.out),
            [this, method = method.get()](sdbus::MethodCall call) { onCall(*method, call); }, flags);
    }
    for (const ov::bus::SignalSignature& signal : ov::bus::kSignals) {
        object.registerSignal(std::string(ov::bus::kClientInterface), std::string(signal.name),
                              std::string(signal.signature));
    }
    if (filter_ == nullptr) {
        const int r = sd_bus_add_filter(bus_.raw(), &filter_, &BusMethodTable::filterMessage, this);
        if (r < 0) {
            throw sdbus::Error(SD_BUS_ERROR_FAILED, std::string("installing the message filter: ") + std::strerror(-r));
        }
    }
}

int BusMethodTable::filterMessage(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    // Returning 1 ends the message's way here: no handler, no answer.
    try {
        return static_cast<BusMethodTable*>(userdata)->mayAnswerItself(message) ? 0 : 1;
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusMethodTable] filter failed: %s", e.what());
        return 0;
    }
}

bool BusMethodTable::mayAnswerItself(sd_bus_message* message)
{
    if (sd_bus_message_is_method_call(message, nullptr, nullptr) <= 0) {
        return true;  // replies, signals: not answered
    }
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr) {
        return true;
    }
    if (ledger_.isCut(sender)) {
        return false;
    }
    // The table's own methods, with their arguments, go to the wrapper.
    const char* interface = sd_bus_message_get_interface(message);
    const char* path = sd_bus_message_get_path(message);
    const char* member = sd_bus_message_get_member(message);
    const char* signature = sd_bus_message_get_signature(message, 1);
    if (interface != nullptr && path != nullptr && member != nullptr && signature != nullptr &&
        ov::bus::kServiceInterface == interface && ov::bus::kObjectPath == path) {
        for (const ov::bus::MethodSignature& method : ov::bus::kMethods) {
            if (method.name == member && method.in == signature) {
                return true;
            }
        }
    }
    // Everything else sd-bus answers itself: introspection, Peer, properties,
    // unknown methods and wrong arguments.
    if (sd_bus_message_get_expect_reply(message) <= 0) {
        return true;
    }
    const bool introspection =
        sd_bus_message_is_method_call(message, "org.freedesktop.DBus.Introspectable", nullptr) > 0;
    return maySend(sender, BusSendLedger::kMessageOverhead + (introspection ? kIntrospectionBytes : 0));
}

bool BusMethodTable::maySend(const std::string& destination, std::uint64_t bytes)
{
    const BusPeerRegistry::Entry* entry = registry_.find(destination);
    const bool admitted = entry != nullptr && entry->state == BusPeerRegistry::State::Admitted;
    return ledger_.charge(destination, bytes, admitted ? BusSendLedger::Kind::Admitted : BusSendLedger::Kind::Other);
}

void BusMethodTable::sendError(const sdbus::MethodCall& call, const std::string& errorName, const std::string& message)
{
    const std::string text = busString(message);
    if (!maySend(call.getSender(), BusSendLedger::kMessageOverhead + errorName.size() + wireBytes(text))) {
        return;
    }
    call.createErrorReply(sdbus::Error(errorName, text)).send();
}

void BusMethodTable::onCall(const Method& method, sdbus::MethodCall& call)
{
    // sdbus-c++ turns only sdbus::Error into an error reply, and anything else
    // would unwind through sd-bus: nothing leaves here.
    try {
        dispatch(method, call);
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusMethodTable] %.*s from %s failed: %s", static_cast<int>(method.name.size()),
                                method.name.data(), call.getSender().c_str(), e.what());
        try {
            if (!signatureOf(method.name).noReply && !call.doesntExpectReply() &&
                maySend(call.getSender(), BusSendLedger::kMessageOverhead + method.failure.bytes)) {
                sdbus::MethodReply reply = call.createReply();
                if (method.failure.write) {
                    method.failure.write(reply);
                }
                reply.send();
            }
        } catch (...) {
        }
    } catch (...) {
        ov::platform::systemLog("[BusMethodTable] %.*s failed: unknown exception", static_cast<int>(method.name.size()),
                                method.name.data());
    }
}

void BusMethodTable::dispatch(const Method& method, sdbus::MethodCall& call)
{
    const bool wantsReply = !signatureOf(method.name).noReply && !call.doesntExpectReply();
    if (ledger_.isCut(call.getSender())) {
        return;  // not read, not answered, not queued
    }

    BusPeerRegistry::Entry& entry = registry_.admit(call);
    switch (entry.state) {
    case BusPeerRegistry::State::Rejected:
        // Answered once; a caller that goes on is left to the bus's limit on
        // its pending replies.
        if (wantsReply && !entry.session->rejectionAnswered.exchange(true)) {
            sendError(call, std::string(ov::bus::kNotAuthorizedError), entry.rejection);
        }
        return;
    case BusPeerRegistry::State::Unplaced:
        if (wantsReply) {
            sendError(call, kLimitsExceeded, "too many client connections");
        }
        return;
    default:
        break;
    }
    if (method.onLoop) {
        if (entry.state == BusPeerRegistry::State::Admitted) {
            method.onLoop(entry, call);
        }
        return;
    }

    const std::size_t pending = entry.session->pendingCalls->load();
    if (pending >= BusPeerRegistry::kMaxPendingCalls) {
        const bool releaseFits = method.releases && pending < BusPeerRegistry::kMaxPendingCalls + kMaxPendingReleases;
        if (!releaseFits) {
            if (wantsReply) {
                sendError(call, kLimitsExceeded, "too many calls pending");
            } else if (method.releases) {
                // Never dropped: the connection's end releases what it holds.
                ov::platform::systemLog("[BusMethodTable] %.*s from %s beyond %zu calls pending: ending the connection",
                                        static_cast<int>(method.name.size()), method.name.data(),
                                        entry.session->uniqueName.c_str(),
                                        BusPeerRegistry::kMaxPendingCalls + kMaxPendingReleases);
                ledger_.cut(entry.session->uniqueName);
            } else if (droppedForBound_++ % 100 == 0) {
                ov::platform::systemLog("[BusMethodTable] dropping %.*s from %s: %zu calls pending (%llu dropped)",
                                        static_cast<int>(method.name.size()), method.name.data(),
                                        entry.session->uniqueName.c_str(), BusPeerRegistry::kMaxPendingCalls,
                                        static_cast<unsigned long long>(droppedForBound_));
            }
            return;
        }
    }
    accept(method, call, entry, method.read(call), wantsReply);
}

void BusMethodTable::accept(const Method& method, sdbus::MethodCall& call, BusPeerRegistry::Entry& entry, Job job,
                            bool wantsReply)
{
    std::uint64_t callId = 0;
    if (wantsReply) {
        callId = nextCallId_++;
        unanswered_.emplace(callId, Unanswered{call, &method});
    }
    const std::shared_ptr<BusPeerSession>& session = entry.session;
    // Admitted with nothing pending: no task of the connection's queue runs,
    // so the loop thread may use the service object (the admission's write
    // of it reached this thread through the post that announced it).
    const bool inlineCall = method.runsInlineWhenIdle && entry.state == BusPeerRegistry::State::Admitted &&
                            session->pendingCalls->load() == 0;
    session->pendingCalls->fetch_add(1);
    auto reply = std::make_shared<CallReply>(bus_.loop(), self_, callId, session->pendingCalls);
    if (inlineCall) {
        runCall(*session, method.name, job, reply);
        return;
    }
    // A refused post drops the task, and with it the completion, which then
    // answers with the failure value; so does a post that throws (no thread
    // could be started), and the call must then not be answered here again.
    BusPeerRegistry::HeldCall held;
    held.run = [session, name = method.name, job = std::move(job), reply] { runCall(*session, name, job, reply); };
    held.refuse = [reply](const BusPeerRegistry::Refusal& refusal) {
        reply->refuse(refusal.errorName, refusal.message);
    };
    try {
        registry_.queueCall(entry, std::move(held));
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusMethodTable] cannot queue %.*s from %s: %s", static_cast<int>(method.name.size()),
                                method.name.data(), session->uniqueName.c_str(), e.what());
    }
}

void BusMethodTable::runCall(BusPeerSession& session, std::string_view name, const Job& job,
                             const std::shared_ptr<CallReply>& reply)
{
    if (!session.service) {
        // A rejected connection hears its reason once; a passing failure is
        // told every call, since the next one may be admitted.
        if (session.rejectedForGood && session.rejectionAnswered.exchange(true)) {
            reply->drop();
        } else {
            reply->refuse(std::string(ov::bus::kNotAuthorizedError), session.rejection);
        }
        return;
    }
    try {
        job(*session.service, reply);
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusMethodTable] %.*s from %s failed: %s", static_cast<int>(name.size()), name.data(),
                                session.uniqueName.c_str(), e.what());
        reply->complete(std::nullopt);
    } catch (...) {
        ov::platform::systemLog("[BusMethodTable] %.*s from %s failed: unknown exception",
                                static_cast<int>(name.size()), name.data(), session.uniqueName.c_str());
        reply->complete(std::nullopt);
    }
}

void BusMethodTable::answer(std::uint64_t callId, const ReplyValues* values)
{
    const auto it = unanswered_.find(callId);
    if (it == unanswered_.end()) {
        return;
    }
    const Unanswered held = std::move(it->second);
    unanswered_.erase(it);
    const std::string destination = held.call.getSender();
    if (registry_.find(destination) == nullptr) {
        return;  // the connection has ended: nobody reads this reply
    }
    const ReplyValues& failure = held.method->failure;
    const ReplyValues& chosen = values != nullptr ? *values : failure;
    if (!maySend(destination, BusSendLedger::kMessageOverhead + chosen.bytes)) {
        return;
    }
    try {
        sdbus::MethodReply reply = held.call.createReply();
        if (chosen.write) {
            chosen.write(reply);
        }
        reply.send();
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusMethodTable] reply of %.*s failed: %s", static_cast<int>(held.method->name.size()),
                                held.method->name.data(), e.what());
        // A fresh reply with the failure value: the first may be half written.
        sdbus::MethodReply reply = held.call.createReply();
        if (failure.write) {
            failure.write(reply);
        }
        reply.send();
    }
}

void BusMethodTable::answerError(std::uint64_t callId, const std::string& errorName, const std::string& message)
{
    const auto it = unanswered_.find(callId);
    if (it == unanswered_.end()) {
        return;
    }
    const Unanswered held = std::move(it->second);
    unanswered_.erase(it);
    if (registry_.find(held.call.getSender()) == nullptr) {
        return;  // the connection has ended
    }
    sendError(held.call, errorName, message);
}

void BusMethodTable::forget(std::uint64_t callId)
{
    unanswered_.erase(callId);
}

}  // namespace device_daemon
