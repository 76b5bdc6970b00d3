/*
 * Implements the client's side of the daemon's bus interface. A public method checks its
 * arguments, sends the call on the caller's thread through Impl and reads the answer; a bus
 * failure passes through failure(), which works out how the call ended. Signals take the other
 * path: the bus thread drops those not sent by the daemon's current owner, updates DaemonState for
 * the running streams and then calls the listener. Where the daemon refuses with an empty answer,
 * acquireLease and openDevice find the cause by asking polkit and the lease.
 */
#include "orvel/device_helper_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "client_impl.h"
#include "device_json.h"
#include "frame_stream_impl.h"
#include "framework/bus_interface/bus_names.h"

namespace orvel {
namespace {

namespace m = ov::bus::methods;

// Used both as the destination of calls to the bus and as the sender that a genuine
// NameOwnerChanged must carry.
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kBusDriverPath = "/org/freedesktop/DBus";
// How long the check of the bus after a call without an answer waits.
constexpr std::chrono::microseconds kCheckTimeout = std::chrono::seconds(2);

std::string str(std::string_view v)
{
    return std::string(v);
}

// Why polkit would not let this connection use a camera, or nothing when it
// would: the daemon's question about this connection (its bus name as the
// subject), asked by the connection itself and without an authentication
// dialog.
std::optional<DeviceHelperError> cameraUseRefusal(sdbus::IConnection& connection, const std::string& uniqueName)
{
    namespace pk = ov::bus::polkit;
    const std::string action = str(ov::bus::kUseCameraAction);
    using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
    // polkit answers with three values: whether the subject is authorized, whether authentication
    // could still make it so, and a map of details that is not used here.
    sdbus::Struct<bool, bool, std::map<std::string, std::string>> result;
    try {
        const auto polkit = sdbus::createProxy(connection, str(pk::kBusName), str(pk::kObjectPath));
        // The flags argument is 0, which leaves out polkit's user-interaction flag; that is what
        // keeps a dialog from opening. The call blocks the caller for up to 10 s.
        polkit->callMethod("CheckAuthorization")
            .onInterface(str(pk::kInterface))
            .withTimeout(std::chrono::seconds(10))
            .withArguments(Subject("system-bus-name", {{"name", sdbus::Variant(uniqueName)}}), action,
                           std::map<std::string, std::string>{}, std::uint32_t{0}, std::string())
            .storeResultsTo(result);
    } catch (const sdbus::Error& e) {
        // A failed question counts as a refusal, not as permission: returning nothing here would
        // make the callers go on to blame the lease or the camera.
        const std::string cause = e.getName() + ": " + e.getMessage();
        return DeviceHelperError(ErrorCode::kNotAuthorized,
                                 "not authorized to use the camera: polkit cannot be reached (" + cause +
                                     "), and the daemon opens no camera without it",
                                 cause);
    }
    if (result.get<0>()) {
        return std::nullopt;
    }
    // Not authorized as things stand, but an administrator's authentication would change that, so
    // the message differs from that of a flat denial.
    if (result.get<1>()) {
        return DeviceHelperError(ErrorCode::kNotAuthorized,
                                 "not authorized to use the camera: " + action +
                                     " needs an administrator's authentication for this session, and none succeeded "
                                     "(a camera is for the user of the active local session)",
                                 "authentication required");
    }
    return DeviceHelperError(ErrorCode::kNotAuthorized,
                             "not authorized to use the camera: polkit does not allow " + action +
                                 " to this user here (a camera is for the user of the active local session)",
                             "denied by polkit");
}

// Stops an empty id before anything is sent, so the caller gets kInvalidArgument and not whatever
// the daemon would answer.
void requireDeviceId(const std::string& deviceId)
{
    if (deviceId.empty()) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "no device id given");
    }
}

// A decimal number of the lease key, within 0..65535.
bool keyNumber(std::string_view text, int& value)
{
    // At most five digits keeps atoi within an int, and the digit test shuts out the signs and
    // blanks that atoi would accept. "65536" passes this line and fails the range test below, with
    // value already written, so callers must not use value after false.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    value = std::atoi(std::string(text).c_str());
    return value <= 0xFFFF;
}

}  // namespace

// ---- values

std::string makeDeviceId(int vid, int pid, const std::string& serial)
{
    // The masks hold each number to four hex digits, so the text takes 10 bytes with its
    // terminator and fits the buffer. For example, 1276 and 23041 give "04fc:5a01".
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(vid) & 0xFFFF,
                  static_cast<unsigned>(pid) & 0xFFFF);
    return serial.empty() ? std::string(ids) : std::string(ids) + ":" + serial;
}

std::string DeviceInfo::deviceId() const
{
    return makeDeviceId(vid, pid, serial);
}

// Decimal, unlike deviceId(), which is hexadecimal. The second colon stays even without a serial,
// as in "1276:23041:", because LeaseInfo::deviceId() rejects a key that lacks it.
std::string DeviceInfo::leaseKey() const
{
    return std::to_string(vid) + ":" + std::to_string(pid) + ":" + serial;
}

std::string LeaseInfo::deviceId() const
{
    // "VID:PID:SERIAL" in decimal; the serial may hold colons itself.
    const std::size_t first = deviceKey.find(':');
    // When the first colon is missing, second becomes npos as well, so the one test below covers
    // both cases.
    const std::size_t second = first == std::string::npos ? first : deviceKey.find(':', first + 1);
    int vid = 0, pid = 0;
    if (second == std::string::npos || !keyNumber(std::string_view(deviceKey).substr(0, first), vid) ||
        !keyNumber(std::string_view(deviceKey).substr(first + 1, second - first - 1), pid)) {
        return {};
    }
    // Everything after the second colon is the serial: "1276:23041:A:1" has its colons at 4 and 10
    // and gives "04fc:5a01:A:1". A key that ends at the second colon gives an empty serial, which
    // makeDeviceId leaves out.
    return makeDeviceId(vid, pid, deviceKey.substr(second + 1));
}

// ---- the shared state

DeviceHelperClient::Impl::Impl()
{
    // The handlers and the owner watch are set up while no event loop runs, so no handler can meet
    // a half-built object. A bus error in any of these steps becomes kBusUnavailable.
    try {
        connection_ = sdbus::createSystemBusConnection();
        uniqueName_ = connection_->getUniqueName();
        proxy_ = sdbus::createProxy(*connection_, str(ov::bus::kBusName), str(ov::bus::kObjectPath));
        busProxy_ = sdbus::createProxy(*connection_, kBusDriver, kBusDriverPath);
        subscribe();
        watchDaemonOwner();
    } catch (const sdbus::Error& e) {
        throw DeviceHelperError(ErrorCode::kBusUnavailable,
                                "the system bus cannot be reached (" + e.getMessage() +
                                    "): is dbus running, and does DBUS_SYSTEM_BUS_ADDRESS (when set) name it?",
                                e.getMessage());
    }
    // Started last, since the thread uses the connection, the proxies and daemon_ at once. A
    // failure above leaves no thread to join.
    busThread_ = std::thread(&Impl::runBus, this);
}

// The order matters: the loop is told to stop, the thread is joined, and only then do the match
// and the proxies go, because their handlers use this object. The connection outlives them, being
// the member declared first. This must not run on the bus thread, which cannot join itself.
DeviceHelperClient::Impl::~Impl()
{
    try {
        connection_->leaveEventLoop();
    } catch (const sdbus::Error&) {
        // The loop has ended with its connection.
    }
    if (busThread_.joinable()) {
        busThread_.join();
    }
    daemonOwnerMatch_.reset();
    proxy_.reset();
    busProxy_.reset();
}

void DeviceHelperClient::Impl::runBus()
{
    // Stored before the loop starts, so that setListener can recognise a call made from inside a
    // callback.
    busThreadId_.store(std::this_thread::get_id());
    try {
        connection_->enterEventLoop();
        // A loop that was left on purpose skips busLost() below; only a loop that failed marks the
        // streams as gone.
        return;
    } catch (...) {
        // The connection broke (sd-bus reports it only by failing): the
        // application goes on, without the daemon.
    }
    // Ends every watched stream and clears the owner. From here on failure() reports
    // kBusUnavailable without probing the bus.
    daemon_.busLost();
}

// Who owns the daemon's name: the bus's NameOwnerChanged from now on, and
// what the bus says now. NameOwnerChanged is watched first, so that no change
// falls between the two; those queued meanwhile are handled, in order, once
// the bus thread runs.
void DeviceHelperClient::Impl::watchDaemonOwner()
{
    // The returned slot owns the match: resetting daemonOwnerMatch_ removes it, so it has to be
    // kept for as long as owner changes matter.
    daemonOwnerMatch_ = connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
            str(ov::bus::kBusName) + "'",
        [this](sdbus::Message& message) {
            // The match also passes a signal of this name that another
            // connection sent to this client: only the bus's own counts. The
            // bus library does not catch what this handler throws.
            try {
                if (message.getSender() != kBusDriver) {
                    return;
                }
                std::string name, oldOwner, newOwner;
                message >> name >> oldOwner >> newOwner;
                if (name == ov::bus::kBusName) {
                    onDaemonOwner(oldOwner, newOwner);
                }
            } catch (...) {
            }
        });
    std::string owner;
    try {
        sdbus::MethodCall call = busProxy_->createMethodCall(kBusDriver, "GetNameOwner");
        call << str(ov::bus::kBusName);
        busProxy_->callMethod(call, static_cast<uint64_t>(kCallTimeout.count())) >> owner;
    } catch (const sdbus::Error& e) {
        // A daemon that is not running is no error here: owner stays empty, and the client can be
        // built before the daemon starts. Other errors go on to the constructor, which reports the
        // bus as unavailable.
        if (e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner") {
            throw;
        }
    }
    // An empty old owner marks no name as departed. If the answer was ":1.8" and a change from
    // ":1.7" to ":1.8" is still queued, handling it later sets the same owner again and records
    // ":1.7" as departed.
    daemon_.ownerChanged({}, owner);
}

void DeviceHelperClient::Impl::onDaemonOwner(const std::string& oldOwner, const std::string& newOwner)
{
    daemon_.ownerChanged(oldOwner, newOwner);
    // The two counters must be reset together. With framesAcknowledged_ left at 48 and
    // framesReceived_ back at 1, the unsigned difference in onFrameNotice would wrap to a huge
    // number and trigger an acknowledgement at once.
    if (oldOwner != newOwner) {
        // Another daemon counts the notices it sent from 0.
        framesReceived_ = 0;
        framesAcknowledged_ = 0;
    }
}

sdbus::MethodCall DeviceHelperClient::Impl::newCall(std::string_view method)
{
    return proxy_->createMethodCall(str(ov::bus::kServiceInterface), str(method));
}

DeviceHelperError DeviceHelperClient::Impl::Reply::malformed(const sdbus::Error& e) const
{
    // Any extraction error ends up as kProtocol here, without passing through failure(): an answer
    // did arrive, so neither a time-out nor a lost daemon can be the cause.
    return DeviceHelperError(ErrorCode::kProtocol,
                             "the daemon's answer to " + std::string(method_) + " does not parse: " + e.getMessage());
}

DeviceHelperError DeviceHelperClient::Impl::failure(const sdbus::Error& e,
                                                    std::chrono::steady_clock::time_point started,
                                                    std::chrono::microseconds timeout)
{
    CallEnd end;
    // Whole seconds, rounded down, and used just for the message.
    end.timeoutSeconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    end.busLost = daemon_.isBusLost();
    if (isNoAnswer(e) && !end.busLost) {
        // No answer came. The time-out passed, the daemon left the bus
        // meanwhile, or this connection broke: the bus library says all of
        // them alike.
        end.timedOut = timeout.count() > 0 && std::chrono::steady_clock::now() - started >= timeout;
        // The bus is probed only when the time-out does not explain the silence, as the probe may
        // hold the caller for another 2 s.
        end.busLost = !end.timedOut && !busAnswers();
    }
    return fromBusError(e, end);
}

// GetId is answered by the bus itself, so the daemon's condition does not affect the result. The
// id is read and dropped; an error of any kind, the 2 s time-out included, counts as no answer.
bool DeviceHelperClient::Impl::busAnswers()
{
    try {
        sdbus::MethodCall call = busProxy_->createMethodCall(kBusDriver, "GetId");
        std::string id;
        busProxy_->callMethod(call, static_cast<uint64_t>(kCheckTimeout.count())) >> id;
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

// Once this returns on a thread other than the bus thread, no callback is running any more, so the
// old listener may be destroyed. The caller must not hold a lock that a running callback needs, or
// both wait forever. From inside a callback it returns at once, while that callback is still using
// the old listener.
void DeviceHelperClient::Impl::setListener(DeviceHelperListener* listener)
{
    std::unique_lock<std::mutex> lock(listenerMutex_);
    listener_ = listener;
    // A callback that replaces the listener cannot wait for itself.
    if (std::this_thread::get_id() != busThreadId_.load()) {
        // The wait gives up listenerMutex_, which dispatch() needs to lower the count.
        listenerIdle_.wait(lock, [this] { return listenerCalls_ == 0; });
    }
}

// Picks up the listener and raises the count in one locked step, then calls it unlocked.
// setListener therefore either sees the call as running or has already swapped the pointer, and a
// callback may itself call setListener without deadlock.
template <typename Deliver>
void DeviceHelperClient::Impl::dispatch(Deliver&& deliver)
{
    DeviceHelperListener* listener;
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listener = listener_;
        if (listener == nullptr) {
            return;
        }
        ++listenerCalls_;
    }
    try {
        deliver(*listener);
    } catch (...) {
        // A listener's exception must not end the bus thread.
    }
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        // Reached even when the callback threw, since the exception is swallowed above; a count
        // left raised would block setListener for good.
        --listenerCalls_;
    }
    listenerIdle_.notify_all();
}

void DeviceHelperClient::Impl::onFrameNotice(const FrameNotice& notice)
{
    // The streams' watches are updated before the acknowledgement and before the listener runs, so
    // a slow listener delays neither for this notice.
    daemon_.frameNotice(notice);
    // Keep the daemon's window of unacknowledged notices open: acknowledge
    // well before it fills, whether or not anyone reads the notices.
    ++framesReceived_;
    // With kAckEvery at 16, acknowledgements go out at notices 16, 32, 48 and so on. Each carries
    // the total received from this daemon, not the number since the last one.
    if (framesReceived_ - framesAcknowledged_ >= kAckEvery) {
        // Moved on before the call, so a failed acknowledgement is not repeated for every
        // following notice but waits for the next 16.
        framesAcknowledged_ = framesReceived_;
        try {
            callNoReply(m::kAckFrameNotices, static_cast<uint64_t>(framesReceived_));
        } catch (const DeviceHelperError&) {
            // The connection is going; nothing to keep open.
        }
    }
}

void DeviceHelperClient::Impl::onHotplug(const HotplugEvent& event)
{
    // An arrival changes nothing for running streams and goes just to the listener. For a removal
    // the id is rebuilt from the event, and it must equal the id the stream was started with, or
    // the watch is not found.
    if (!event.added) {
        daemon_.cameraLeft(makeDeviceId(event.vid, event.pid, event.serial));
    }
}

// Every client message goes through here: one that another connection sent
// to this client's name is dropped unread, and nothing a handler throws
// reaches the bus library.
void DeviceHelperClient::Impl::onClientMessage(std::string_view member, void (Impl::*handle)(sdbus::Signal&))
{
    proxy_->registerSignalHandler(str(ov::bus::kClientInterface), str(member), [this, handle](sdbus::Signal& signal) {
        try {
            // The owner is looked up when the signal is handled, not when it was sent: a signal
            // from an earlier daemon is dropped once the owner change has been processed.
            if (daemon_.isOwner(signal.getSender())) {
                (this->*handle)(signal);
            }
        } catch (...) {
        }
    });
}

void DeviceHelperClient::Impl::subscribe()
{
    namespace s = ov::bus::signals;
    onClientMessage(s::kFrameReceived, &Impl::frameReceived);
    onClientMessage(s::kDeviceHotplug, &Impl::deviceHotplug);
    onClientMessage(s::kStillImageSaved, &Impl::stillImageSaved);
    onClientMessage(s::kHardButtonPressed, &Impl::hardButtonPressed);
    // Comes after all the handlers, since it is the step that puts them into effect in sdbus-c++.
    proxy_->finishRegistration();
}

void DeviceHelperClient::Impl::frameReceived(sdbus::Signal& signal)
{
    FrameNotice notice;
    // The fields are read in the order the signal carries them. A mismatch throws, and
    // onClientMessage then drops the notice before it is counted or acknowledged.
    signal >> notice.deviceId >> notice.data >> notice.width >> notice.height >> notice.format >> notice.timestampMs;
    onFrameNotice(notice);
    dispatch([&](DeviceHelperListener& l) { l.onFrameReceived(notice); });
}

void DeviceHelperClient::Impl::deviceHotplug(sdbus::Signal& signal)
{
    HotplugEvent event;
    signal >> event.vid >> event.pid >> event.serial >> event.xuSerial >> event.manufacturer >> event.product >>
        event.added;
    // The stream's cameraGone flag is set before the listener hears of the removal, so a listener
    // that looks at its stream finds it already marked.
    onHotplug(event);
    dispatch([&](DeviceHelperListener& l) { l.onDeviceHotplug(event); });
}

// Like hardButtonPressed below, this touches no client state: the values are read and handed to
// the listener, and are lost when none is set.
void DeviceHelperClient::Impl::stillImageSaved(sdbus::Signal& signal)
{
    std::string deviceId, path;
    int32_t pairIndex = 0;
    signal >> deviceId >> pairIndex >> path;
    dispatch([&](DeviceHelperListener& l) { l.onStillImageSaved(deviceId, pairIndex, path); });
}

void DeviceHelperClient::Impl::hardButtonPressed(sdbus::Signal& signal)
{
    std::string deviceId;
    signal >> deviceId;
    dispatch([&](DeviceHelperListener& l) { l.onHardButtonPressed(deviceId); });
}

// ---- the client's calls

DeviceHelperClient::DeviceHelperClient() : impl_(std::make_shared<Impl>()) { }

// Drops this client's share of impl_; the connection and the bus thread end when the last holder
// lets go.
DeviceHelperClient::~DeviceHelperClient() = default;

std::string DeviceHelperClient::uniqueName() const
{
    return impl_->uniqueName();
}

void DeviceHelperClient::setListener(DeviceHelperListener* listener)
{
    impl_->setListener(listener);
}

// The pattern of the simple calls below: block for up to kCallTimeout, then read the answer. A
// failed call and an answer of the wrong type both throw, so a returned value did come from an
// answer. None of them may be made from a listener callback, which runs on the bus thread.
std::string DeviceHelperClient::version()
{
    std::string v;
    impl_->call(m::kGetVersion) >> v;
    return v;
}

std::string DeviceHelperClient::enumerateDevicesJson()
{
    std::string json;
    impl_->call(m::kEnumerateDevices) >> json;
    return json;
}

std::vector<DeviceInfo> DeviceHelperClient::enumerateDevices()
{
    return parseDeviceList(enumerateDevicesJson());
}

std::string DeviceHelperClient::acquireLease(const std::string& deviceKey, const std::string& transport)
{
    std::string token;
    impl_->call(m::kAcquireDeviceLease, deviceKey, transport) >> token;
    // An empty token is how a refusal arrives, with no cause attached, so the cause is worked out
    // by further questions.
    if (token.empty()) {
        // The daemon asks polkit before it looks at the lease, as for an open.
        if (std::optional<DeviceHelperError> refusal = cameraUseRefusal(impl_->connection(), impl_->uniqueName())) {
            throw *refusal;
        }
        // Asked after the refusal, so the holder may have let go meanwhile. The key is then empty
        // and leaseBusyError falls back to its general wording.
        const LeaseInfo holder = queryLease();
        throw leaseBusyError(holder.deviceKey, holder.state);
    }
    return token;
}

// False is the daemon's answer, not a failure of the call, which would throw. releaseLease works
// the same way.
bool DeviceHelperClient::confirmLease(const std::string& token)
{
    bool ok = false;
    impl_->call(m::kConfirmDeviceLease, token) >> ok;
    return ok;
}

bool DeviceHelperClient::releaseLease(const std::string& token)
{
    bool ok = false;
    impl_->call(m::kReleaseDeviceLease, token) >> ok;
    return ok;
}

std::string DeviceHelperClient::queryLeaseJson()
{
    std::string json;
    impl_->call(m::kQueryDeviceLease) >> json;
    return json;
}

LeaseInfo DeviceHelperClient::queryLease()
{
    return parseLease(queryLeaseJson());
}

// Returns the id the daemon gives, or throws the most specific cause that can be found: polkit's
// refusal, a busy lease, no matching camera, and last a general failure. With both attempts and
// the questions between them it can block for well over kOpenTimeout.
std::string DeviceHelperClient::openDevice(int vid, int pid, const std::string& serial)
{
    const std::string wanted = makeDeviceId(vid, pid, serial);
    // The daemon answers every refusal with an empty id, and a lease its
    // previous holder is just letting go of (a client that has ended) looks
    // free a moment later: ask again once before telling the causes apart.
    for (int attempt = 1;; ++attempt) {
        std::string deviceId;
        // The casts fix the type that goes on the bus: each number is sent as a 32-bit signed
        // integer.
        impl_->call(m::kOpenDevice, Impl::kOpenTimeout, static_cast<int32_t>(vid), static_cast<int32_t>(pid),
                    serial) >>
            deviceId;
        if (!deviceId.empty()) {
            return deviceId;
        }
        // The daemon asks polkit before it looks at the lease.
        if (std::optional<DeviceHelperError> refusal = cameraUseRefusal(impl_->connection(), impl_->uniqueName())) {
            throw *refusal;
        }
        const LeaseInfo lease = queryLease();
        // A lease still held ends the attempts at once, even on the first round; the second try is
        // for a lease that has become free by now.
        if (lease.held()) {
            throw leaseBusyError(lease.deviceKey, lease.state);
        }
        // Refused once with the lease free, the loop asks again; refused a second time, it leaves
        // to look for the camera. There is no pause between the two beyond the polkit and lease
        // questions.
        if (attempt == 2) {
            break;
        }
    }
    bool attached = false;
    for (const DeviceInfo& d : enumerateDevices()) {
        // A vid or pid of 0 and an empty serial match any camera. openDevice(0, 0, "") thus finds
        // none attached only when the list is empty.
        if ((vid == 0 || d.vid == vid) && (pid == 0 || d.pid == pid) && (serial.empty() || d.serial == serial)) {
            attached = true;
        }
    }
    if (!attached) {
        throw DeviceHelperError(ErrorCode::kNoSuchCamera,
                                "no attached camera matches " + wanted + ": list the cameras with orvel-devicectl list");
    }
    // What remains is a matching camera that polkit allows and nobody holds, so the cause lies
    // with the daemon and its log.
    throw DeviceHelperError(ErrorCode::kRequestFailed,
                            "the daemon could not open camera " + wanted + ": see the daemon's log for the cause");
}

void DeviceHelperClient::closeDevice(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    impl_->callNoReply(m::kCloseDevice, deviceId);
    // CloseDevice has no reply; the daemon serves a connection's calls in
    // order, so the answer to the next call means the camera is closed and
    // the lease free (a program that exits next leaves nothing half done).
    impl_->call(m::kQueryDeviceLease);
}

std::string DeviceHelperClient::supportedResolutionsJson(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    std::string json;
    impl_->call(m::kGetSupportedResolutions, deviceId) >> json;
    return json;
}

std::vector<Resolution> DeviceHelperClient::supportedResolutions(const std::string& deviceId)
{
    return parseResolutions(supportedResolutionsJson(deviceId));
}

std::unique_ptr<FrameStream> DeviceHelperClient::startStream(const std::string& deviceId, const StreamOptions& options)
{
    requireDeviceId(deviceId);
    // Checked here so that a bad number is reported as the caller's mistake and not as the
    // daemon's refusal to stream.
    if (options.width <= 0 || options.height <= 0 || options.fps <= 0) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a stream needs a positive width, height and rate");
    }
    bool ok = false;
    std::string shmName, semNotEmptyName, semEmptyName;
    // Native MJPEG goes through the method that takes three extra flags. Both methods must answer
    // with the same four values, as one line below reads either reply.
    Impl::Reply reply = options.nativeMjpeg
                            ? impl_->call(m::kStartStreamingWithOptions, Impl::kOpenTimeout, deviceId, options.width,
                                          options.height, options.fps, options.format, false, true, false)
                            : impl_->call(m::kStartStreaming, Impl::kOpenTimeout, deviceId, options.width,
                                          options.height, options.fps, options.format);
    // All four values are read before ok is tested, so a refusal has to carry the three names too,
    // or it is reported as kProtocol.
    reply >> ok >> shmName >> semNotEmptyName >> semEmptyName;
    if (!ok) {
        throw DeviceHelperError(ErrorCode::kRequestFailed,
                                "the daemon would not stream " + deviceId + " at " + std::to_string(options.width) +
                                    "x" + std::to_string(options.height) + " " + std::to_string(options.fps) +
                                    " fps: is the camera open, and does it offer that size (see its resolutions)?");
    }
    // The stream is tied to the connection that answered, taken from the reply itself: the current
    // owner may already be another daemon by now.
    return std::make_unique<FrameStream>(std::make_unique<FrameStream::Impl>(impl_, deviceId, options, reply.sender(),
                                                                             shmName, semNotEmptyName, semEmptyName));
}

// Unlike closeDevice this waits for an answer, so the daemon has replied to the request when it
// returns. The content of the answer is not read.
void DeviceHelperClient::stopStreaming(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    impl_->call(m::kStopStreaming, deviceId);
}

void DeviceHelperClient::resetAllSessions()
{
    impl_->call(m::kResetAllSessions);
}

void DeviceHelperClient::setControl(const std::string& deviceId, int unit, int selector,
                                    const std::vector<std::uint8_t>& data)
{
    requireDeviceId(deviceId);
    // Each has to fit one byte, as in a USB video control request, while they travel on the bus as
    // ints.
    if (unit < 0 || unit > 255 || selector < 0 || selector > 255) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a unit and a selector are numbers from 0 to 255");
    }
    // 65535 is the largest length that fits the 16-bit length field of a USB control request;
    // getControl keeps to the same limit.
    if (data.empty() || data.size() > 65535) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a control value holds 1 to 65535 bytes");
    }
    bool ok = false;
    impl_->call(m::kSetDeviceControl, deviceId, unit, selector, data) >> ok;
    if (!ok) {
        throw DeviceHelperError(ErrorCode::kRequestFailed,
                                "the camera refused SET_CUR of unit " + std::to_string(unit) + " selector " +
                                    std::to_string(selector) + " (" + std::to_string(data.size()) +
                                    " bytes): check the unit, the selector and the value's length (GET_LEN)");
    }
}

// Reads a control with one of the GET requests, from kGetCur to kGetDef. The bytes come back as
// the daemon sent them: length is what was asked for, and the size of the result says how many
// came.
std::vector<std::uint8_t> DeviceHelperClient::getControl(const std::string& deviceId, int unit, int selector,
                                                         int length, int request)
{
    requireDeviceId(deviceId);
    if (unit < 0 || unit > 255 || selector < 0 || selector > 255) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a unit and a selector are numbers from 0 to 255");
    }
    if (length < 1 || length > 65535) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a control read asks for 1 to 65535 bytes");
    }
    // Refuses codes outside the GET range before the call, so a SET request cannot be passed
    // through this method.
    if (request < kGetCur || request > kGetDef) {
        throw DeviceHelperError(ErrorCode::kInvalidArgument, "a GET request code is 0x81 to 0x87");
    }
    bool ok = false;
    std::vector<std::uint8_t> data;
    impl_->call(m::kGetDeviceControl, deviceId, unit, selector, length, request) >> ok >> data;
    if (!ok) {
        throw DeviceHelperError(
            ErrorCode::kRequestFailed, "the camera refused request 0x" +
                                           [&] {
                                               char hex[8];
                                               // The range test above leaves 0x81 to 0x87, so this
                                               // writes two digits and a terminator.
                                               std::snprintf(hex, sizeof hex, "%02x", request);
                                               return std::string(hex);
                                           }() +
                                           " of unit " + std::to_string(unit) + " selector " +
                                           std::to_string(selector) +
                                           ": check the unit and the selector (is the camera open?)");
    }
    return data;
}

// Hands back the daemon's JSON as it came, without parsing it; only an answer that is not a string
// fails here.
std::string DeviceHelperClient::getDeviceControls(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    std::string json;
    impl_->call(m::kGetDeviceControls, deviceId) >> json;
    return json;
}

bool DeviceHelperClient::startHotplugMonitor()
{
    bool ok = false;
    impl_->call(m::kStartHotplugMonitor) >> ok;
    return ok;
}

// No reply is awaited, so hot-plug events may still reach the listener after this returns.
void DeviceHelperClient::stopHotplugMonitor()
{
    impl_->callNoReply(m::kStopHotplugMonitor);
}

void DeviceHelperClient::setHardDetect(const std::string& deviceId, bool enable)
{
    requireDeviceId(deviceId);
    bool ok = false;
    impl_->call(m::kSetHardDetect, deviceId, enable) >> ok;
    // False is taken to mean that the camera is not open, hence kCameraGone and not
    // kRequestFailed.
    if (!ok) {
        throw DeviceHelperError(ErrorCode::kCameraGone, "camera " + deviceId + " is not open");
    }
}

// Sent without a reply: a refusal by the daemon does not come back to the caller, and the sizes
// and directory are passed on unchecked. An exception means that the request could not be sent.
void DeviceHelperClient::setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                                               const std::string& directory, bool pair)
{
    requireDeviceId(deviceId);
    impl_->callNoReply(m::kSetStillImageInStream, deviceId, streamWidth, streamHeight, directory, pair);
}

// Returning means that the request was sent, not that a capture was made.
void DeviceHelperClient::requestRawCapture(const std::string& deviceId)
{
    requireDeviceId(deviceId);
    impl_->callNoReply(m::kRequestRawCapture, deviceId);
}

}  // namespace orvel
