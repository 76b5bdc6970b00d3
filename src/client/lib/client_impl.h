#pragma once
// The state a DeviceHelperClient shares with its streams: the bus connection,
// its proxies and its thread, the listener, and what the client knows of the
// daemon (DaemonState: who it is, what each stream has learnt).

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "client_errors.h"
#include "daemon_state.h"
#include "orvel/device_helper_client.h"

namespace orvel {

// Hidden: a class nested in an exported one is exported with it, and the
// library's inside is no part of its interface.
struct __attribute__((visibility("hidden"))) DeviceHelperClient::Impl {
    // Connects to the system bus, learns who owns the daemon's name and
    // starts the bus thread. Throws DeviceHelperError(kBusUnavailable).
    Impl();
    // Stops and joins the bus thread (if it still runs), then disconnects.
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // A call's answer, read as a bus message is (reply >> a >> b); an answer
    // of another shape is kProtocol.
    class Reply {
    public:
        Reply(std::string_view method, sdbus::MethodReply reply) : method_(method), reply_(std::move(reply)) { }
        template <typename T>
        Reply& operator>>(T& out)
        {
            try {
                reply_ >> out;
            } catch (const sdbus::Error& e) {
                throw malformed(e);
            }
            return *this;
        }
        // The unique name of the connection that answered.
        std::string sender() const { return reply_.getSender(); }

    private:
        DeviceHelperError malformed(const sdbus::Error& e) const;

        std::string_view method_;
        sdbus::MethodReply reply_;
    };

    // Calls `method` of the daemon and waits for its answer. Every failure
    // is a DeviceHelperError. Any thread but the bus thread.
    template <typename... Args>
    Reply call(std::string_view method, std::chrono::microseconds timeout, const Args&... args)
    {
        const auto started = std::chrono::steady_clock::now();
        try {
            sdbus::MethodCall message = newCall(method);
            (void)(message << ... << args);
            return Reply(method, proxy_->callMethod(message, static_cast<uint64_t>(timeout.count())));
        } catch (const sdbus::Error& e) {
            throw failure(e, started, timeout);
        }
    }
    template <typename... Args>
    Reply call(std::string_view method, const Args&... args)
    {
        return call(method, kCallTimeout, args...);
    }
    // Sends a method the daemon does not answer. Any thread.
    template <typename... Args>
    void callNoReply(std::string_view method, const Args&... args)
    {
        const auto started = std::chrono::steady_clock::now();
        try {
            sdbus::MethodCall message = newCall(method);
            (void)(message << ... << args);
            message.dontExpectReply();
            proxy_->callMethod(message);
        } catch (const sdbus::Error& e) {
            throw failure(e, started, std::chrono::microseconds(0));
        }
    }

    void setListener(DeviceHelperListener* listener);

    const std::string& uniqueName() const { return uniqueName_; }
    DaemonState& daemon() { return daemon_; }
    // For questions to other services on the same connection (polkit). Any
    // thread but the bus thread.
    sdbus::IConnection& connection() { return *connection_; }

    static constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(10);
    static constexpr std::chrono::microseconds kOpenTimeout = std::chrono::seconds(30);
    // Frame notices are acknowledged every this many; the daemon allows 64
    // unacknowledged ones before it drops notices.
    static constexpr std::uint64_t kAckEvery = 16;

private:
    sdbus::MethodCall newCall(std::string_view method);
    // The DeviceHelperError of a call that failed with `e`.
    DeviceHelperError failure(const sdbus::Error& e, std::chrono::steady_clock::time_point started,
                              std::chrono::microseconds timeout);
    // Whether the bus itself still answers this connection.
    bool busAnswers();

    void subscribe();
    void onClientMessage(std::string_view member, void (Impl::*handle)(sdbus::Signal&));
    // The four client messages (bus thread).
    void frameReceived(sdbus::Signal& signal);
    void deviceHotplug(sdbus::Signal& signal);
    void stillImageSaved(sdbus::Signal& signal);
    void hardButtonPressed(sdbus::Signal& signal);
    void watchDaemonOwner();
    // The bus thread's body: the connection's event loop, until the
    // destructor leaves it or the connection breaks.
    void runBus();

    // Runs `deliver` with the current listener, outside every lock.
    template <typename Deliver>
    void dispatch(Deliver&& deliver);
    void onFrameNotice(const FrameNotice& notice);
    void onHotplug(const HotplugEvent& event);
    void onDaemonOwner(const std::string& oldOwner, const std::string& newOwner);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;  // the daemon, by its well-known name
    std::unique_ptr<sdbus::IProxy> busProxy_;  // the bus itself
    std::string uniqueName_;
    DaemonState daemon_;
    sdbus::Slot daemonOwnerMatch_;

    std::mutex listenerMutex_;  // guards listener_ and listenerCalls_
    std::condition_variable listenerIdle_;
    DeviceHelperListener* listener_ = nullptr;
    int listenerCalls_ = 0;  // callbacks running now

    std::uint64_t framesReceived_ = 0;  // bus thread only
    std::uint64_t framesAcknowledged_ = 0;  // bus thread only

    std::atomic<std::thread::id> busThreadId_{};  // set by the bus thread first thing
    std::thread busThread_;  // last: starts once everything above exists
};

// "04fc:5a01" or "04fc:5a01:SERIAL": the id the daemon gives an opened camera.
std::string makeDeviceId(int vid, int pid, const std::string& serial);

}  // namespace orvel
