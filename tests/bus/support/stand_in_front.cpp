// The stand-in front (stand_in_front.h): a listener and a service of its own
// behind the glue's seam (device_helper_bus_front.h), for the glue's tests.
// The device service, the code identity and the device-user registry the
// real front would use are never touched.

#include "stand_in_front.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/process/device_daemon/front/client_proxy.h"
#include "app/process/device_daemon/front/device_helper_bus_front.h"
#include "platform/worker_pool.h"

namespace {

using device_daemon::BusPeer;
using device_daemon::ClientProxy;
using device_daemon::IDeviceHelperBusListener;
using device_daemon::IDeviceHelperBusService;
using Clock = std::chrono::steady_clock;

// A connection's service: records each call and answers by the commands of
// stand_in_front.h.
class StandInService : public IDeviceHelperBusService, public std::enable_shared_from_this<StandInService> {
public:
    // Services are to be made here: besides the object, this enters its ServiceState in records(),
    // and the methods that need a proxy, a pool or a stream find it there through stateOf(). The
    // constructor alone makes no such entry.
    static std::shared_ptr<StandInService> create(const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback,
                                                  ov::platform::WorkerPool& openPool);
    explicit StandInService(const BusPeer& peer) : _peer(peer) { }
    ~StandInService() override;

    std::string getVersion() override;
    std::string enumerateDevices() override;
    std::string acquireDeviceLease(const std::string& deviceKey, const std::string& transport) override;
    bool confirmDeviceLease(const std::string& token) override;
    bool releaseDeviceLease(const std::string& token) override;
    std::string queryDeviceLease() override;
    void openDevice(int vid, int pid, const std::string& serial, OpenReply reply) override;
    std::string getSupportedResolutions(const std::string& deviceId) override;
    void closeDevice(const std::string& deviceId) override;
    StreamReply startStreaming(const std::string& deviceId, int width, int height, int fps, int format) override;
    StreamReply startStreamingWithOptions(const std::string& deviceId, int width, int height, int fps, int format,
                                          bool decodeFrame, bool deliverNativeMjpeg, bool captureRawOnly) override;
    void stopStreaming(const std::string& deviceId) override;
    void resetAllSessions() override;
    bool setDeviceControl(const std::string& deviceId, int unit, int ctrl, const std::vector<uint8_t>& data) override;
    ControlReply getDeviceControl(const std::string& deviceId, int unit, int ctrl, int len, int reqCode) override;
    bool startHotplugMonitor() override;
    void stopHotplugMonitor() override;
    bool setHardDetect(const std::string& deviceId, bool enable) override;
    void requestRawCapture(const std::string& deviceId) override;
    void setStillImageInStream(const std::string& deviceId, int streamW, int streamH, const std::string& savePath,
                               bool pairImage) override;
    std::string getDeviceControls(const std::string& deviceId) override;
    void cleanupOwnedSessions() override;

    const BusPeer& peer() const override { return _peer; }

private:
    // The service's own copy of the peer, so peer() stays valid for as long as the service lives,
    // whatever becomes of the object passed at admission.
    const BusPeer _peer;
};

// The admissions, by the rules set on StandInFront.
class StandInListener : public IDeviceHelperBusListener {
public:
    explicit StandInListener(ov::platform::WorkerPool& openPool) : _openPool(openPool) { }

    Admission shouldAcceptNewConnection(const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback) override;
    void connectionInvalidated(IDeviceHelperBusService& service) override;

private:
    // Borrowed, and passed on by address to each service the listener creates, so the pool has to
    // outlive both the listener and those services.
    ov::platform::WorkerPool& _openPool;
};

// One stream of frame notices, on its own thread.
class FrameStream {
public:
    // The thread starts in the constructor's body, once the mutex, the condition variable and the
    // flag exist. Destroying the object is the way to end the stream.
    FrameStream(std::shared_ptr<ClientProxy> proxy, std::string deviceId, int width, int height, int fps,
                std::string format)
    {
        std::size_t bytes = 0;
        // "bytes:4096" makes each notice carry 4096 bytes; another format, such as "bgr24", leaves
        // the data empty. The size is parsed before the thread starts, so a malformed number
        // throws to the caller.
        if (format.rfind("bytes:", 0) == 0) {
            bytes = std::stoul(format.substr(6));
        }
        thread_ = std::thread([this, proxy = std::move(proxy), deviceId = std::move(deviceId), width, height,
                               interval = std::chrono::microseconds(1000000 / (fps > 0 ? fps : 60)),
                               format = std::move(format), bytes] {
            std::vector<uint8_t> data(bytes, 0xAB);
            std::unique_lock<std::mutex> lock(mutex_);
            // The first notice, sequence 0, goes out without a pause before it. stop_ is read here
            // with the lock held.
            for (int64_t sequence = 0; !stop_; ++sequence) {
                // Released for the send, so that the destructor can set stop_ while a slow send is
                // under way.
                lock.unlock();
                // The sequence travels as the timestamp, so a client can see order and
                // gaps.
                proxy->onFrameReceived(deviceId, data, width, height, format, sequence);
                lock.lock();
                // The predicate ends the pause early on a stop, so a stream at 1 fps does not keep
                // its destructor waiting a full second, and it ignores spurious wake-ups.
                wake_.wait_for(lock, interval, [this] { return stop_; });
            }
        });
    }
    ~FrameStream()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex, so the change cannot fall between the thread's test of the flag
            // and its going to sleep, where the notification would be lost.
            stop_ = true;
        }
        wake_.notify_all();
        // Waits for a send in progress; afterwards this stream sends nothing more. The destructor
        // must therefore run on a thread other than the stream's own.
        thread_.join();
    }

private:
    std::mutex mutex_;  // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// What a service works with, kept apart from it and shared: whoever fetched it through stateOf()
// can go on using it after the service's entry has been erased.
struct ServiceState {
    BusPeer peer;
    std::shared_ptr<ClientProxy> proxy;
    ov::platform::WorkerPool* openPool = nullptr;
    std::mutex streamsMutex;  // guards streams
    std::map<std::string, std::unique_ptr<FrameStream>> streams;
};

// The one store behind all listeners, services and StandInFront in the process. It holds both what
// happened (calls, admissions, invalidations) and the rules that steer what happens next.
struct Records {
    mutable std::mutex mutex;  // guards every field
    mutable std::condition_variable changed;
    std::vector<ovtest::StandInFront::Call> calls;
    std::vector<BusPeer> admissions;
    std::vector<ovtest::StandInFront::Invalidation> invalidations;
    std::map<std::string, std::string> rejections;
    std::map<uid_t, std::string> uidRejections;
    bool throwing = false;
    std::chrono::milliseconds admissionDelay{0};
    std::string admissionThrows;
    // Keyed by address, which a later service may reuse. The destructor has to erase its entry,
    // since emplace() in create() would leave an old one in place.
    std::map<const StandInService*, std::shared_ptr<ServiceState>> services;
};

Records& records()
{
    // Built on first use, and the language makes that initialisation thread-safe, so threads may
    // meet here without further setup.
    static Records instance;
    return instance;
}

std::shared_ptr<ServiceState> stateOf(const StandInService* service)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.services.find(service);
    // Null when the service has no entry. The lock covers just the lookup; the returned pointer
    // keeps the state alive after that.
    return it == r.services.end() ? nullptr : it->second;
}

// Records the call; returns whether calls throw now.
bool record(const std::string& peer, const char* method, const std::string& argument)
{
    Records& r = records();
    bool throwing;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.calls.push_back({peer, method, argument, Clock::now()});
        // Read under the same lock as the push, so a call that is about to throw is already on
        // record.
        throwing = r.throwing;
    }
    r.changed.notify_all();
    return throwing;
}

// Records the call and carries out the argument's command; returns the
// string result.
std::string perform(const StandInService& service, const char* method, const std::string& argument = {})
{
    if (record(service.peer().uniqueName, method, argument)) {
        throw std::runtime_error("stand-in failure");
    }
    if (argument.rfind("sleep:", 0) == 0) {
        // "sleep:250" blocks the calling thread for 250 ms and then returns "sleep:250" as its
        // result. A number that does not parse throws, and the call fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument.substr(6))));
    } else if (argument == "throw") {
        throw std::runtime_error("stand-in failure");
    } else if (argument == "bad-utf8") {
        // 0xC3 announces a continuation byte and 0x28 is not one, so the result is not valid
        // UTF-8.
        return "\xC3\x28";
    }
    // Other arguments come back unchanged, which shows a test that the string survived the trip in
    // both directions.
    return argument;
}

// --- listener

IDeviceHelperBusListener::Admission StandInListener::shouldAcceptNewConnection(
    const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback)
{
    Records& r = records();
    std::chrono::milliseconds delay;
    std::string throws;
    std::optional<std::string> rejection;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // The rules are copied out under the lock and applied after it is released. A long delay
        // thus holds up neither recording nor the setters, and a rule changed during the delay
        // does not affect this admission.
        r.admissions.push_back(peer);
        delay = r.admissionDelay;
        throws = r.admissionThrows;
        // A rule for the unique name wins over one for the uid.
        if (const auto it = r.rejections.find(peer.uniqueName); it != r.rejections.end()) {
            rejection = it->second;
        } else if (const auto uid = r.uidRejections.find(peer.uid); uid != r.uidRejections.end()) {
            rejection = uid->second;
        }
    }
    r.changed.notify_all();
    std::this_thread::sleep_for(delay);
    // The delay has passed by now, and a set exception goes ahead of a rejection. "system" raises
    // a std::system_error with EAGAIN, the error a failed thread start gives; another non-empty
    // value raises a std::runtime_error whose text does not depend on it.
    if (throws == "system") {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for the connection");
    }
    if (!throws.empty()) {
        throw std::runtime_error("the admission broke");
    }
    // The optional tells a rejection with an empty reason apart from no rejection at all.
    if (rejection) {
        return {nullptr, *rejection};
    }
    return {StandInService::create(peer, std::move(clientCallback), _openPool), {}};
}

void StandInListener::connectionInvalidated(IDeviceHelperBusService& service)
{
    // Cleaned up before the invalidation is recorded, so a test that sees the record knows the
    // connection's streams have already been joined.
    service.cleanupOwnedSessions();
    const BusPeer& peer = service.peer();
    Records& r = records();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.invalidations.push_back({peer.uniqueName, Clock::now()});
    }
    r.changed.notify_all();
}

// --- service

std::shared_ptr<StandInService> StandInService::create(const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback,
                                                       ov::platform::WorkerPool& openPool)
{
    // Owned by a shared_ptr from the start, which shared_from_this() in openDevice requires.
    auto service = std::make_shared<StandInService>(peer);
    auto state = std::make_shared<ServiceState>();
    state->peer = peer;
    state->proxy = std::move(clientCallback);
    state->openPool = &openPool;
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.services.emplace(service.get(), std::move(state));
    return service;
}

StandInService::~StandInService()
{
    std::shared_ptr<ServiceState> state;
    Records& r = records();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.services.find(this);
        if (it != r.services.end()) {
            // Moved out under the lock but cleared further down without it: clearing joins the
            // stream threads, and a slow send would otherwise block everyone who uses the records.
            state = std::move(it->second);
            r.services.erase(it);
        }
    }
    // liveServices() stops counting this service with the erase above, shortly before its
    // remaining streams are joined.
    r.changed.notify_all();
    if (state) {
        std::lock_guard<std::mutex> lock(state->streamsMutex);
        state->streams.clear();
    }
}

std::string StandInService::getVersion()
{
    // Called for the recording and for setThrowing(); the answer itself is fixed.
    perform(*this, "getVersion");
    return "stand-in";
}

std::string StandInService::enumerateDevices()
{
    // With no argument there is no command to carry out, so the result is empty unless calls are
    // set to throw.
    return perform(*this, "enumerateDevices");
}

std::string StandInService::acquireDeviceLease(const std::string& deviceKey, const std::string& transport)
{
    // The device key serves as command, record and result; transport appears in none of them.
    return perform(*this, "acquireDeviceLease", deviceKey);
}

bool StandInService::confirmDeviceLease(const std::string& token)
{
    // The string result is dropped: "sleep:" and "throw" still act, while "bad-utf8" makes no
    // difference to the answer.
    perform(*this, "confirmDeviceLease", token);
    return true;
}

bool StandInService::releaseDeviceLease(const std::string& token)
{
    perform(*this, "releaseDeviceLease", token);
    return true;
}

std::string StandInService::queryDeviceLease()
{
    perform(*this, "queryDeviceLease");
    return "{\"stand-in\":true}";
}

void StandInService::openDevice(int vid, int pid, const std::string& serial, OpenReply reply)
{
    // Uses record() instead of perform(), because a "sleep:" serial has to delay the reply on the
    // pool and not the calling thread. A failure is thrown from here, before anything is posted.
    if (record(_peer.uniqueName, "openDevice", serial) || serial == "throw") {
        throw std::runtime_error("stand-in failure");
    }
    if (serial == "drop") {
        // The reply is destroyed uncalled, which plays an open whose completion never comes.
        return;
    }
    std::shared_ptr<ServiceState> state = stateOf(this);
    // "sleep:200" replies "opened:sleep:200" after 200 ms; "cam1" replies "opened:cam1" with no
    // delay.
    int delayMs = serial.rfind("sleep:", 0) == 0 ? std::stoi(serial.substr(6)) : 0;
    // The completion holds the service, as the real open does.
    state->openPool->post([self = shared_from_this(), reply = std::move(reply), serial, delayMs] {
        // If the connection ends during this delay, the captured self may be the last owner, and
        // the service's destructor then runs on a pool thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        reply("opened:" + serial);
    });
}

std::string StandInService::getSupportedResolutions(const std::string& deviceId)
{
    return perform(*this, "getSupportedResolutions", deviceId);
}

void StandInService::closeDevice(const std::string& deviceId)
{
    perform(*this, "closeDevice", deviceId);
}

IDeviceHelperBusService::StreamReply StandInService::startStreaming(const std::string& deviceId, int width, int height,
                                                                    int fps, int format)
{
    // Comes first, so that a call that throws leaves the running streams as they were.
    perform(*this, "startStreaming", deviceId);
    std::shared_ptr<ServiceState> state = stateOf(this);
    std::lock_guard<std::mutex> lock(state->streamsMutex);
    // A positive format is used as the payload size: 4096 becomes "bytes:4096", while 0 becomes
    // "bgr24" with empty data. For a device already streaming, the new stream starts before the
    // assignment ends and joins the old one, so their notices can overlap briefly.
    state->streams[deviceId] = std::make_unique<FrameStream>(state->proxy, deviceId, width, height, fps,
                                                             format > 0 ? "bytes:" + std::to_string(format) : "bgr24");
    return {true, "shm:" + deviceId, "notEmpty", "empty"};
}

IDeviceHelperBusService::StreamReply StandInService::startStreamingWithOptions(const std::string& deviceId, int width,
                                                                               int height, int fps, int format,
                                                                               bool decodeFrame,
                                                                               bool deliverNativeMjpeg,
                                                                               bool captureRawOnly)
{
    // Starts no stream. The result fills all three strings, so "bad-utf8" puts malformed text into
    // each of them.
    const std::string result = perform(*this, "startStreamingWithOptions", deviceId);
    return {true, result, result, result};
}

void StandInService::stopStreaming(const std::string& deviceId)
{
    perform(*this, "stopStreaming", deviceId);
    std::shared_ptr<ServiceState> state = stateOf(this);
    // Declared outside the locked block, so the stream is destroyed, and its thread joined, after
    // streamsMutex is released but before this call returns. An unknown device is recorded and
    // otherwise ignored.
    std::unique_ptr<FrameStream> stream;
    {
        std::lock_guard<std::mutex> lock(state->streamsMutex);
        const auto it = state->streams.find(deviceId);
        if (it != state->streams.end()) {
            stream = std::move(it->second);
            state->streams.erase(it);
        }
    }
}

void StandInService::resetAllSessions()
{
    // Recorded only; running streams carry on.
    perform(*this, "resetAllSessions");
}

bool StandInService::setDeviceControl(const std::string& deviceId, int unit, int ctrl, const std::vector<uint8_t>& data)
{
    perform(*this, "setDeviceControl", deviceId);
    // True for exactly three bytes: {1, 2, 3} passes and {1, 2} does not, so the caller can tell
    // whether the array arrived with its length intact.
    return data.size() == 3;
}

IDeviceHelperBusService::ControlReply StandInService::getDeviceControl(const std::string& deviceId, int unit, int ctrl,
                                                                       int len, int reqCode)
{
    perform(*this, "getDeviceControl", deviceId);
    // The answer's size follows the request: len 4 gives four bytes of 0x5A, len 0 an empty array.
    return {true, std::vector<uint8_t>(static_cast<std::size_t>(len), 0x5A)};
}

bool StandInService::startHotplugMonitor()
{
    perform(*this, "startHotplugMonitor");
    // The notice is handed to the proxy before this call returns, with fixed values a test can
    // look for, such as the serial "hotplug-serial".
    stateOf(this)->proxy->onDeviceHotplug(0x04FC, 1, "hotplug-serial", "", "maker", "camera", true);
    return true;
}

void StandInService::stopHotplugMonitor()
{
    perform(*this, "stopHotplugMonitor");
}

bool StandInService::setHardDetect(const std::string& deviceId, bool enable)
{
    const std::string result = perform(*this, "setHardDetect", deviceId);
    // Passes on the result and not the device id, so "bad-utf8" reaches the signal as malformed
    // text. The notice goes out for enable false as well.
    stateOf(this)->proxy->onHardButtonPressed(result);
    return enable;
}

void StandInService::requestRawCapture(const std::string& deviceId)
{
    perform(*this, "requestRawCapture", deviceId);
    // For "cam1" the notice carries pair index 0 and the path "/still/cam1".
    stateOf(this)->proxy->onStillImageSaved(deviceId, 0, "/still/" + deviceId);
}

void StandInService::setStillImageInStream(const std::string& deviceId, int streamW, int streamH,
                                           const std::string& savePath, bool pairImage)
{
    perform(*this, "setStillImageInStream", deviceId);
}

std::string StandInService::getDeviceControls(const std::string& deviceId)
{
    return perform(*this, "getDeviceControls", deviceId);
}

void StandInService::cleanupOwnedSessions()
{
    // The returned flag is ignored on purpose of the tear-down: even while calls are set to throw,
    // the streams below are still ended.
    record(_peer.uniqueName, "cleanupOwnedSessions", {});
    std::shared_ptr<ServiceState> state = stateOf(this);
    if (state) {
        std::lock_guard<std::mutex> lock(state->streamsMutex);
        // Joins each stream's thread with streamsMutex held. The stream threads never take that
        // mutex, so the join cannot deadlock; a second clean-up finds the map empty.
        state->streams.clear();
    }
}

}  // namespace

namespace ovtest {

StandInFront& StandInFront::instance()
{
    static StandInFront front;
    return front;
}

std::unique_ptr<IDeviceHelperBusListener> StandInFront::makeListener(const ov::platform::CodeIdentity&,
                                                                     ov::platform::WorkerPool&,
                                                                     ov::platform::WorkerPool& openPool)
{
    // Only the open pool is used; the identity and the frame pool are there to fit the factory's
    // signature.
    return std::make_unique<StandInListener>(openPool);
}

DaemonFrontFactory StandInFront::daemonFrontFactory()
{
    // Leaves cameraAuthority() at its default, null, so the endpoint gets no authority to attach.
    class Front : public DaemonFront {
    public:
        Front(const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool,
              ov::platform::WorkerPool& openPool)
            : listener_(makeListener(identity, framePool, openPool))
        {
        }
        IDeviceHelperBusListener& listener() override { return *listener_; }

    private:
        std::unique_ptr<IDeviceHelperBusListener> listener_;
    };
    return [](ov::platform::EventLoop&, const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool,
              ov::platform::WorkerPool& openPool) { return std::make_unique<Front>(identity, framePool, openPool); };
}

void StandInFront::reset()
{
    Records& r = records();
    // The services map is left alone: its entries belong to services that may still be alive,
    // whose methods look themselves up there and whose destructors erase them.
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.clear();
    r.admissions.clear();
    r.invalidations.clear();
    r.rejections.clear();
    r.uidRejections.clear();
    r.throwing = false;
    r.admissionDelay = std::chrono::milliseconds(0);
    r.admissionThrows.clear();
}

void StandInFront::reject(const std::string& uniqueName, const std::string& reason)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Applies to admissions that begin from now on and stays until reset(); a second call for the
    // same name replaces the reason.
    r.rejections[uniqueName] = reason;
}

void StandInFront::rejectUid(uid_t uid, const std::string& reason)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.uidRejections[uid] = reason;
}

void StandInFront::setThrowing(bool throwing)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Covers every service at once. Each later call is still recorded before it throws, and
    // cleanupOwnedSessions() alone does not throw.
    r.throwing = throwing;
}

void StandInFront::setAdmissionDelay(std::chrono::milliseconds delay)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.admissionDelay = delay;
}

void StandInFront::setAdmissionThrows(const std::string& what)
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An empty string turns the exception off again.
    r.admissionThrows = what;
}

std::vector<StandInFront::Call> StandInFront::calls() const
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls;
}

std::vector<StandInFront::Call> StandInFront::callsOf(const std::string& peer) const
{
    std::vector<Call> result;
    // calls() returns a copy, which lives until the loop ends, so moving entries out of it leaves
    // the records intact.
    for (Call& call : calls()) {
        if (call.peer == peer) {
            result.push_back(std::move(call));
        }
    }
    return result;
}

std::vector<BusPeer> StandInFront::admissions() const
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.admissions;
}

std::vector<StandInFront::Invalidation> StandInFront::invalidations() const
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.invalidations;
}

std::size_t StandInFront::liveServices() const
{
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A service held by a pending open still counts, even after its connection has ended.
    return r.services.size();
}

bool StandInFront::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    // Polls with no lock held, so done may call calls(), admissions() and the other accessors,
    // which lock the records themselves. It is tested before the deadline, so a condition that
    // already holds succeeds even with a zero timeout.
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ovtest
