/*
 * Turns polkit's asynchronous answer into a blocking yes or no. mayUseCamera() files a Check in
 * waiting_, posts send() to the loop and sleeps on answered_; on the loop thread, polkit's reply
 * goes through decisionOf() to finish(), which fills in the Check and wakes the sleeper. A check
 * is settled by whichever comes first under mutex_: finish(), detach() or the waiter's own
 * deadline.
 */
#include "polkit_camera_authority.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cassert>
#include <exception>
#include <utility>

#include "bus_connection.h"
#include "framework/bus_interface/bus_names.h"
#include "platform/event_loop.h"
#include "platform/system_log.h"

namespace device_daemon {

namespace {

namespace pk = ov::bus::polkit;

// polkit's subject: a kind and its details.
using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
// CheckAuthorization's answer: authorized, challenge, details.
using AuthorizationResult = sdbus::Struct<bool, bool, std::map<std::string, std::string>>;

std::string str(std::string_view text)
{
    return std::string(text);
}

// How much longer than a check's time limit the bus waits for its reply.
constexpr std::chrono::seconds kReplyTimeoutMargin{5};

// What an answer of polkit means for the camera.
CameraAuthority::Decision decisionOf(const AuthorizationResult& result)
{
    // The order of the tests matters: an answer of (false, true) with polkit.dismissed set to
    // "true" reports the dismissal, not the more general request for authentication. Only the
    // first flag allows the camera.
    const bool authorized = result.get<0>();
    const bool challenge = result.get<1>();
    const std::map<std::string, std::string>& details = result.get<2>();
    if (authorized)
        return {true, {}};
    if (const auto it = details.find("polkit.dismissed"); it != details.end() && it->second == "true")
        return {false, "the authentication was dismissed"};
    if (challenge)
        return {false, "polkit asks for authentication, and none succeeded"};
    return {false, "polkit denies it"};
}

}  // namespace

// Shared by the waiter and waiting_, so that finish() and detach() can drop the map entry while
// the waiter still reads its decision. Guarded by mutex_.
struct PolkitCameraAuthority::Check {
    bool done = false;
    Decision decision;
};

PolkitCameraAuthority::PolkitCameraAuthority(std::chrono::milliseconds timeLimit)
    : timeLimit_(timeLimit), self_(std::make_shared<PolkitCameraAuthority*>(this))
{
}

PolkitCameraAuthority::~PolkitCameraAuthority()
{
    // Attached, it must be detached on the loop thread first; a check still
    // waiting would otherwise wait on a destroyed object.
    assert(bus_ == nullptr);
    self_.reset();
}

void PolkitCameraAuthority::attach(BusConnection& bus)
{
    assert(bus.loop().isLoopThread());
    // Made before bus_ is set: if this throws, a new authority stays unattached and keeps
    // refusing.
    polkit_ = sdbus::createProxy(bus.connection(), str(pk::kBusName), str(pk::kObjectPath));
    std::lock_guard<std::mutex> lock(mutex_);
    bus_ = &bus;
}

void PolkitCameraAuthority::detach()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bus_ == nullptr)
            return;
        assert(bus_->loop().isLoopThread());
        bus_ = nullptr;
        for (auto& [id, check] : waiting_) {
            check->done = true;
            check->decision = {false, "the daemon is leaving the bus"};
        }
        waiting_.clear();
    }
    // One condition variable serves all waiters, so all are woken and each looks at its own done
    // flag.
    answered_.notify_all();
    // Calls still on their way are forgotten: their answers find no handler.
    polkit_.reset();
}

CameraAuthority::Decision PolkitCameraAuthority::mayUseCamera(const BusPeer& peer)
{
    auto check = std::make_shared<Check>();
    std::uint64_t checkId = 0;
    std::string cancellationId;

    std::unique_lock<std::mutex> lock(mutex_);
    if (bus_ == nullptr)
        return {false, "polkit cannot be asked: the daemon is not on the bus"};
    assert(!bus_->loop().isLoopThread());
    // A reference into the map: a user's first check creates the entry at 0. With a limit of 4,
    // four waiting checks raise it to 4 and a fifth is refused without being counted.
    std::size_t& waitingOfUser = waitingPerUser_[peer.uid];
    if (waitingOfUser >= kMaxChecksPerUser) {
        return {false, "this user has " + std::to_string(waitingOfUser) + " authorization checks waiting already"};
    }
    ++waitingOfUser;
    checkId = nextCheckId_++;
    // Check 7 becomes "orvel-camera-7"; send() and cancel() must pass the same string, as polkit
    // finds the check to cancel by it.
    cancellationId = "orvel-camera-" + std::to_string(checkId);
    // Filed before posting, and mutex_ stays held until the wait below, so an answer cannot arrive
    // before its entry exists or slip by unnoticed.
    waiting_.emplace(checkId, check);
    // The task owns copies of its strings, because it may run after this waiter has timed out and
    // returned.
    bus_->post(
        [weak = std::weak_ptr<PolkitCameraAuthority*>(self_), checkId, subject = peer.uniqueName, cancellationId] {
            if (const auto self = weak.lock())
                (*self)->send(checkId, subject, cancellationId);
        });

    const bool answered = answered_.wait_for(lock, timeLimit_, [&] { return check->done; });
    if (!answered) {
        // With the entry gone, an answer that comes late finds nothing in finish() and cannot
        // alter the refusal.
        waiting_.erase(checkId);
        check->decision = {false, "polkit gave no answer within " + std::to_string(timeLimit_.count()) + " ms"};
        if (bus_ != nullptr) {
            bus_->post([weak = std::weak_ptr<PolkitCameraAuthority*>(self_), cancellationId] {
                if (const auto self = weak.lock())
                    (*self)->cancel(cancellationId);
            });
        }
    }
    // A counted check gives its place back here, whether it was answered, timed out or detached.
    // The entry goes at 0, so users with nothing waiting do not pile up in the map.
    if (const auto it = waitingPerUser_.find(peer.uid); it != waitingPerUser_.end() && --it->second == 0)
        waitingPerUser_.erase(it);
    return check->decision;
}

void PolkitCameraAuthority::send(std::uint64_t checkId, const std::string& subject, const std::string& cancellationId)
{
    // A task posted before detach() can run after it; that check is already refused, and finish()
    // then changes nothing.
    if (!polkit_) {
        finish(checkId, {false, "polkit cannot be asked: the daemon is not on the bus"});
        return;
    }
    try {
        sdbus::MethodCall call = polkit_->createMethodCall(str(pk::kInterface), "CheckAuthorization");
        call << Subject("system-bus-name", {{"name", sdbus::Variant(subject)}}) << str(ov::bus::kUseCameraAction)
             << std::map<std::string, std::string>{} << static_cast<std::uint32_t>(pk::kAllowUserInteraction)
             << cancellationId;
        // Asynchronous, so the loop keeps running; with the default limit of 20 s, the reply
        // timeout is 25 s.
        polkit_->callMethod(
            call,
            [this, checkId](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (error != nullptr) {
                    finish(checkId,
                           {false, "polkit cannot be asked: " + error->getName() + ": " + error->getMessage()});
                    return;
                }
                try {
                    AuthorizationResult result;
                    // Throws when the reply's types do not match AuthorizationResult, which the
                    // catch below turns into a refusal.
                    reply >> result;
                    finish(checkId, decisionOf(result));
                } catch (const std::exception& e) {
                    finish(checkId, {false, std::string("polkit's answer does not read: ") + e.what()});
                }
            },
            // Longer than the waiter waits: the waiter's own deadline decides
            // (and cancels the check), not a reply timeout racing with it.
            std::chrono::duration_cast<std::chrono::microseconds>(timeLimit_ + kReplyTimeoutMargin));
    } catch (const std::exception& e) {
        finish(checkId, {false, std::string("polkit cannot be asked: ") + e.what()});
    }
}

void PolkitCameraAuthority::cancel(const std::string& cancellationId)
{
    if (!polkit_)
        return;
    try {
        sdbus::MethodCall call = polkit_->createMethodCall(str(pk::kInterface), "CancelCheckAuthorization");
        call << cancellationId;
        // Its answer says nothing the refusal has not said already.
        polkit_->callMethod(
            call, [](sdbus::MethodReply&, const sdbus::Error*) {}, std::chrono::seconds(5));
    } catch (const std::exception& e) {
        ov::platform::systemLog("[PolkitCameraAuthority] cannot cancel check %s: %s", cancellationId.c_str(), e.what());
    }
}

void PolkitCameraAuthority::finish(std::uint64_t checkId, Decision decision)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = waiting_.find(checkId);
        if (it == waiting_.end())
            return;  // its waiter gave up, or the authority was detached
        it->second->done = true;
        it->second->decision = std::move(decision);
        waiting_.erase(it);
    }
    answered_.notify_all();
}

}  // namespace device_daemon
