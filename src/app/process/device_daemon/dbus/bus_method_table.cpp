#include "bus_method_table.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cassert>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/process/device_daemon/front/device_helper_bus_service.h"
#include "bus_client_proxy.h"
#include "bus_connection.h"
#include "bus_message_bytes.h"
#include "bus_peer_registry.h"
#include "bus_text.h"
#include "framework/bus_interface/bus_names.h"
#include "platform/event_loop.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

namespace device_daemon {

namespace {

constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

using ReplyWriter = std::function<void(sdbus::MethodReply&)>;
using StreamReply = DeviceHelperBusService::StreamReply;
using ControlReply = DeviceHelperBusService::ControlReply;

// The reply's values, as they go on the bus.
ReplyWriter writerFor(const std::string& value)
{
    return [value = busString(value)](sdbus::MethodReply& reply) { reply << value; };
}

ReplyWriter writerFor(bool value)
{
    return [value](sdbus::MethodReply& reply) { reply << value; };
}

ReplyWriter writerFor(const StreamReply& value)
{
    return
        [ok = value.ok, shm = busString(value.shmName), notEmpty = busString(value.semNotEmptyName),
         empty = busString(value.semEmptyName)](sdbus::MethodReply& reply) { reply << ok << shm << notEmpty << empty; };
}

ReplyWriter writerFor(const ControlReply& value)
{
    return [ok = value.ok, data = value.data](sdbus::MethodReply& reply) {
        reply << ok;
        appendByteArray(reply, data.data(), data.size());
    };
}

void sendError(const sdbus::MethodCall& call, const std::string& errorName, const std::string& message)
{
    call.createErrorReply(sdbus::Error(errorName, busString(message))).send();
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
    ~CallReply() { complete(nullptr); }

    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;

    // Answers with `writer`'s values; a null writer answers with the failure value.
    void complete(ReplyWriter writer)
    {
        if (!finish()) {
            return;
        }
        toLoop([id = callId_, writer = std::move(writer)](BusMethodTable& table) { table.answer(id, writer); });
    }

    void refuse(std::string errorName, std::string message)
    {
        if (!finish()) {
            return;
        }
        toLoop([id = callId_, errorName = std::move(errorName), message = std::move(message)](BusMethodTable& table) {
            table.answerError(id, errorName, message);
        });
    }

private:
    // True for the first completion, which also ends the pending count.
    bool finish()
    {
        if (done_.exchange(true)) {
            return false;
        }
        pendingCalls_->fetch_sub(1);
        return callId_ != 0;
    }

    void toLoop(std::function<void(BusMethodTable&)> task)
    {
        loop_.post([table = table_, task = std::move(task)] {
            const std::shared_ptr<BusMethodTable*> self = table.lock();
            if (!self) {
                return;
            }
            try {
                task(**self);
                (*self)->bus_.refresh();
            } catch (const std::exception& e) {
                ov::platform::systemLog("[BusMethodTable] reply failed: %s", e.what());
            }
        });
    }

    ov::platform::EventLoop& loop_;
    const std::weak_ptr<BusMethodTable*> table_;
    const std::uint64_t callId_;
    const std::shared_ptr<std::atomic<std::size_t>> pendingCalls_;
    std::atomic<bool> done_{false};
};

struct BusMethodTable::Method {
    std::string_view name;
    // Loop thread: reads the call's arguments and returns the work to queue.
    std::function<Job(sdbus::MethodCall&)> read;
    // The documented failure value; null for a reply without values.
    ReplyWriter failure;
    // Set for the glue's own methods: handled at once on the loop thread.
    std::function<void(BusPeerRegistry::Entry&, sdbus::MethodCall&)> onLoop;
    // A call that never blocks (no device, no lock held for long) runs on the
    // loop thread when its connection has nothing queued or unanswered: the
    // order of the connection's calls is kept, and the hop to a pool thread
    // and back, which would cost more than the call, is saved.
    bool runsInlineWhenIdle = false;
};

namespace {

using Method = BusMethodTable::Method;
using Job = BusMethodTable::Job;

template <typename... Args>
std::tuple<std::decay_t<Args>...> readArguments(sdbus::MethodCall& call)
{
    std::tuple<std::decay_t<Args>...> arguments;
    std::apply([&call](auto&... argument) { (void)(call >> ... >> argument); }, arguments);
    return arguments;
}

// A call of the service that returns its reply's values.
template <typename R, typename... Args>
std::unique_ptr<Method> serviceCall(std::string_view name, R (DeviceHelperBusService::*function)(Args...),
                                    const R& failure)
{
    auto method = std::make_unique<Method>();
    method->name = name;
    method->failure = writerFor(failure);
    method->read = [function](sdbus::MethodCall& call) -> Job {
        return [function, arguments = readArguments<Args...>(call)](DeviceHelperBusService& service,
                                                                    const std::shared_ptr<CallReply>& reply) {
            const R result =
                std::apply([&](const auto&... argument) { return (service.*function)(argument...); }, arguments);
            reply->complete(writerFor(result));
        };
    };
    return method;
}

// A call of the service without reply values (an empty reply, or none).
template <typename... Args>
std::unique_ptr<Method> serviceCall(std::string_view name, void (DeviceHelperBusService::*function)(Args...))
{
    auto method = std::make_unique<Method>();
    method->name = name;
    method->read = [function](sdbus::MethodCall& call) -> Job {
        return [function, arguments = readArguments<Args...>(call)](DeviceHelperBusService& service,
                                                                    const std::shared_ptr<CallReply>& reply) {
            std::apply([&](const auto&... argument) { (service.*function)(argument...); }, arguments);
            reply->complete([](sdbus::MethodReply&) {});
        };
    };
    return method;
}

// OpenDevice answers from the open pool, once the device is open.
std::unique_ptr<Method> openDeviceCall()
{
    auto method = std::make_unique<Method>();
    method->name = ov::bus::methods::kOpenDevice;
    method->failure = writerFor(std::string());
    method->read = [](sdbus::MethodCall& call) -> Job {
        return [arguments = readArguments<int, int, std::string>(call)](DeviceHelperBusService& service,
                                                                        const std::shared_ptr<CallReply>& reply) {
            const auto& [vid, pid, serial] = arguments;
            service.openDevice(vid, pid, serial,
                               [reply](const std::string& deviceId) { reply->complete(writerFor(deviceId)); });
        };
    };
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

std::vector<std::unique_ptr<Method>> makeMethods()
{
    namespace m = ov::bus::methods;
    using S = DeviceHelperBusService;
    const std::string none;
    std::vector<std::unique_ptr<Method>> methods;
    methods.push_back(serviceCall(m::kGetVersion, &S::getVersion, none));
    methods.back()->runsInlineWhenIdle = true;  // a constant
    methods.push_back(serviceCall(m::kEnumerateDevices, &S::enumerateDevices, std::string("[]")));
    methods.push_back(serviceCall(m::kAcquireDeviceLease, &S::acquireDeviceLease, none));
    methods.push_back(serviceCall(m::kConfirmDeviceLease, &S::confirmDeviceLease, false));
    methods.push_back(serviceCall(m::kReleaseDeviceLease, &S::releaseDeviceLease, false));
    methods.push_back(serviceCall(m::kQueryDeviceLease, &S::queryDeviceLease, std::string("{}")));
    methods.back()->runsInlineWhenIdle = true;  // the lease's leaf lock, held briefly
    methods.push_back(openDeviceCall());
    methods.push_back(serviceCall(m::kGetSupportedResolutions, &S::getSupportedResolutions, std::string("[]")));
    methods.push_back(serviceCall(m::kCloseDevice, &S::closeDevice));
    methods.push_back(serviceCall(m::kStartStreaming, &S::startStreaming, StreamReply{}));
    methods.push_back(serviceCall(m::kStartStreamingWithOptions, &S::startStreamingWithOptions, StreamReply{}));
    methods.push_back(serviceCall(m::kStopStreaming, &S::stopStreaming));
    methods.push_back(serviceCall(m::kResetAllSessions, &S::resetAllSessions));
    methods.push_back(serviceCall(m::kSetDeviceControl, &S::setDeviceControl, false));
    methods.push_back(serviceCall(m::kGetDeviceControl, &S::getDeviceControl, ControlReply{}));
    methods.push_back(serviceCall(m::kStartHotplugMonitor, &S::startHotplugMonitor, false));
    methods.push_back(serviceCall(m::kStopHotplugMonitor, &S::stopHotplugMonitor));
    methods.push_back(serviceCall(m::kSetHardDetect, &S::setHardDetect, false));
    methods.push_back(serviceCall(m::kRequestRawCapture, &S::requestRawCapture));
    methods.push_back(serviceCall(m::kSetStillImageInStream, &S::setStillImageInStream));
    methods.push_back(ackFrameNoticesCall());
    methods.push_back(serviceCall(m::kGetDeviceControls, &S::getDeviceControls, std::string("[]")));
    return methods;
}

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

BusMethodTable::BusMethodTable(BusConnection& bus, BusPeerRegistry& registry)
    : bus_(bus), registry_(registry), methods_(makeMethods()), self_(std::make_shared<BusMethodTable*>(this))
{
}

BusMethodTable::~BusMethodTable()
{
    assert(bus_.loop().isLoopThread());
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
            if (!signatureOf(method.name).noReply && !call.doesntExpectReply()) {
                sdbus::MethodReply reply = call.createReply();
                if (method.failure) {
                    method.failure(reply);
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

    BusPeerRegistry::Refusal refusal;
    BusPeerRegistry::Entry* entry = registry_.admit(call, refusal);
    if (entry == nullptr) {
        if (wantsReply) {
            sendError(call, refusal.errorName, refusal.message);
        }
        return;
    }
    if (entry->state == BusPeerRegistry::State::Rejected) {
        if (wantsReply) {
            sendError(call, std::string(ov::bus::kNotAuthorizedError), entry->rejection);
        }
        return;
    }
    if (method.onLoop) {
        method.onLoop(*entry, call);
        return;
    }

    const std::shared_ptr<BusPeerSession>& session = entry->session;
    if (session->pendingCalls->load() >= BusPeerRegistry::kMaxPendingCalls) {
        if (wantsReply) {
            sendError(call, kLimitsExceeded, "too many calls pending");
        } else if (droppedForBound_++ % 100 == 0) {
            ov::platform::systemLog("[BusMethodTable] dropping %.*s from %s: %zu calls pending (%llu dropped)",
                                    static_cast<int>(method.name.size()), method.name.data(),
                                    session->uniqueName.c_str(), BusPeerRegistry::kMaxPendingCalls,
                                    static_cast<unsigned long long>(droppedForBound_));
        }
        return;
    }

    Job job = method.read(call);
    std::uint64_t callId = 0;
    if (wantsReply) {
        callId = nextCallId_++;
        unanswered_.emplace(callId, Unanswered{call, &method});
    }
    // Admitted with nothing pending: no task of the connection's queue runs,
    // so the loop thread may use the service object (the admission's write
    // of it reached this thread through the post that announced it).
    const bool inlineCall = method.runsInlineWhenIdle && entry->state == BusPeerRegistry::State::Admitted &&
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
    try {
        entry->queue->post([session, name = method.name, job = std::move(job), reply = std::move(reply)] {
            runCall(*session, name, job, reply);
        });
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusMethodTable] cannot queue %.*s from %s: %s", static_cast<int>(method.name.size()),
                                method.name.data(), session->uniqueName.c_str(), e.what());
    }
}

void BusMethodTable::runCall(BusPeerSession& session, std::string_view name, const Job& job,
                             const std::shared_ptr<CallReply>& reply)
{
    if (!session.service) {
        reply->refuse(std::string(ov::bus::kNotAuthorizedError), session.rejection);
        return;
    }
    try {
        job(*session.service, reply);
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusMethodTable] %.*s from %s failed: %s", static_cast<int>(name.size()), name.data(),
                                session.uniqueName.c_str(), e.what());
        reply->complete(nullptr);
    } catch (...) {
        ov::platform::systemLog("[BusMethodTable] %.*s from %s failed: unknown exception",
                                static_cast<int>(name.size()), name.data(), session.uniqueName.c_str());
        reply->complete(nullptr);
    }
}

void BusMethodTable::answer(std::uint64_t callId, const ReplyWriter& writer)
{
    const auto it = unanswered_.find(callId);
    if (it == unanswered_.end()) {
        return;
    }
    const Unanswered held = std::move(it->second);
    unanswered_.erase(it);
    const ReplyWriter& failure = held.method->failure;
    try {
        sdbus::MethodReply reply = held.call.createReply();
        if (writer) {
            writer(reply);
        } else if (failure) {
            failure(reply);
        }
        reply.send();
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusMethodTable] reply of %.*s failed: %s", static_cast<int>(held.method->name.size()),
                                held.method->name.data(), e.what());
        // A fresh reply with the failure value: the first may be half written.
        sdbus::MethodReply reply = held.call.createReply();
        if (failure) {
            failure(reply);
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
    sendError(held.call, errorName, message);
}

}  // namespace device_daemon
