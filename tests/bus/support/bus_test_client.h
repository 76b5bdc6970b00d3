#pragma once
// BusTestClient: a client of the daemon on the system bus (the one
// DBUS_SYSTEM_BUS_ADDRESS names), for tests and benchmarks. It calls the
// daemon's methods, receives the four client messages addressed to it, and
// acknowledges frame notices as the client library does (or not, to play a
// client that has stopped reading).
//
// Thread rules: every operation may be called from any thread. Received
// messages are recorded by the connection's own thread (once reading has
// started); the accessors copy under the recorder's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace ovtest {

class BusTestClient {
public:
    // A call's outcome: its reply, or the error the daemon or the bus sent.
    struct Reply {
        bool ok = false;
        std::string errorName;
        std::string errorMessage;
        sdbus::MethodReply message;  // ok only; read the values with >>

        template <typename T>
        T value()
        {
            T v{};
            message >> v;
            return v;
        }
    };

    struct FrameNotice {
        std::string deviceId;
        std::vector<std::uint8_t> data;
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::string format;
        std::int64_t timestampMs = 0;
        std::chrono::steady_clock::time_point received;
    };
    struct Notices {
        std::vector<FrameNotice> frames;
        std::vector<std::string> hotplugSerials;  // DeviceHotplug, by serial
        std::vector<std::string> stills;  // StillImageSaved, "deviceId pairIndex path"
        std::vector<std::string> buttons;  // HardButtonPressed, by device id
    };

    // Connects to the system bus. With `startReading` the connection's own
    // thread dispatches replies and signals; without it nothing is read until
    // startReading() (a client that has stopped reading: it must not make
    // synchronous calls meanwhile, since waiting for a reply reads everything).
    explicit BusTestClient(bool startReading = true);
    ~BusTestClient();

    BusTestClient(const BusTestClient&) = delete;
    BusTestClient& operator=(const BusTestClient&) = delete;

    std::string uniqueName() const;
    void startReading();

    // Acknowledge frame notices every `every` notices (0: never). Default 16.
    void setAckEvery(std::uint64_t every) { ackEvery_ = every; }

    // Calls `method` of the daemon and waits for its reply.
    template <typename... Args>
    Reply call(std::string_view method, const Args&... args)
    {
        sdbus::MethodCall message = newCall(method);
        (void)(message << ... << args);
        return send(message, timeout_);
    }
    // Calls `method` and returns at once; `done` gets the outcome on the
    // connection's thread.
    template <typename... Args>
    void callAsync(std::string_view method, std::function<void(Reply&)> done, const Args&... args)
    {
        sdbus::MethodCall message = newCall(method);
        (void)(message << ... << args);
        sendAsync(message, std::move(done));
    }
    // Sends `method` without asking for a reply.
    template <typename... Args>
    void callNoReply(std::string_view method, const Args&... args)
    {
        sdbus::MethodCall message = newCall(method);
        (void)(message << ... << args);
        sendNoReply(message);
    }

    void setTimeout(std::chrono::microseconds timeout) { timeout_ = timeout; }

    // The same, for a call built by hand (arguments appended with <<).
    sdbus::MethodCall newCall(std::string_view method);
    // A call of another interface of the daemon's object (introspection, Peer).
    sdbus::MethodCall newCallOn(std::string_view interface, std::string_view method);
    Reply send(sdbus::MethodCall& message) { return send(message, timeout_); }
    void sendAsync(sdbus::MethodCall& message, std::function<void(Reply&)> done);
    void sendNoReply(sdbus::MethodCall& message)
    {
        message.dontExpectReply();
        proxy_->callMethod(message);
    }

    // A copy of what has been received so far.
    Notices notices() const;
    std::size_t frameCount() const;
    // Waits until `done(notices)` holds; false on timeout.
    bool waitFor(const std::function<bool(const Notices&)>& done, std::chrono::milliseconds timeout) const;

private:
    Reply send(sdbus::MethodCall& message, std::chrono::microseconds timeout);
    void subscribe();

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::chrono::microseconds timeout_{std::chrono::seconds(10)};
    std::atomic<std::uint64_t> ackEvery_{16};

    mutable std::mutex mutex_;  // guards notices_
    mutable std::condition_variable changed_;
    Notices notices_;
};

}  // namespace ovtest
