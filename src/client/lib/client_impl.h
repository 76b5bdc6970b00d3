#pragma once
// The state a DeviceHelperClient shares with its streams: the bus connection
// and its proxy, the listener, and what the bus thread learns for each stream
// (frame notices, the camera leaving, the daemon going away).

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "orvel/device_helper_client.h"

namespace orvel {

// What the bus thread tells one stream. Written by the bus thread, read by
// the stream's reading thread: atomics only.
struct StreamWatch {
    std::atomic<std::uint64_t> notices{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<std::int64_t> timestampMs{0};
    std::atomic<bool> gone{false};
};

// Hidden: a class nested in an exported one is exported with it, and the
// library's inside is no part of its interface.
struct __attribute__((visibility("hidden"))) DeviceHelperClient::Impl {
    Impl();
    ~Impl();

    // Calls `method` and waits for its reply; bus errors become
    // DeviceHelperError.
    template <typename... Args>
    sdbus::MethodReply call(std::string_view method, std::chrono::microseconds timeout, const Args&... args)
    {
        sdbus::MethodCall message = newCall(method);
        (void)(message << ... << args);
        return send(message, timeout);
    }
    template <typename... Args>
    sdbus::MethodReply call(std::string_view method, const Args&... args)
    {
        return call(method, kCallTimeout, args...);
    }
    // Sends a method the daemon does not answer.
    template <typename... Args>
    void callNoReply(std::string_view method, const Args&... args)
    {
        sdbus::MethodCall message = newCall(method);
        (void)(message << ... << args);
        sendNoReply(message);
    }

    sdbus::MethodCall newCall(std::string_view method);
    sdbus::MethodReply send(sdbus::MethodCall& message, std::chrono::microseconds timeout);
    void sendNoReply(sdbus::MethodCall& message);

    void setListener(DeviceHelperListener* listener);

    // Streams register what the bus thread should tell them.
    std::shared_ptr<StreamWatch> watch(const std::string& deviceId);
    void unwatch(const std::string& deviceId, const std::shared_ptr<StreamWatch>& watch);

    static constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(10);
    static constexpr std::chrono::microseconds kOpenTimeout = std::chrono::seconds(30);
    // Frame notices are acknowledged every this many; the daemon allows 64
    // unacknowledged ones before it drops notices.
    static constexpr std::uint64_t kAckEvery = 16;

    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;

private:
    void subscribe();
    // Runs `deliver` with the current listener, outside every lock.
    template <typename Deliver>
    void dispatch(Deliver&& deliver);
    void onFrameNotice(const FrameNotice& notice);
    void onHotplug(const HotplugEvent& event);
    void onDaemonGone();

    std::thread::id busThread_;  // set by the bus thread when it first dispatches
    std::atomic<bool> busThreadKnown_{false};

    std::mutex listenerMutex_;  // guards listener_ and listenerCalls_
    std::condition_variable listenerIdle_;
    DeviceHelperListener* listener_ = nullptr;
    int listenerCalls_ = 0;  // callbacks running now

    std::mutex watchesMutex_;  // guards watches_; a leaf lock
    std::multimap<std::string, std::shared_ptr<StreamWatch>> watches_;

    std::uint64_t framesReceived_ = 0;  // bus thread only
    std::uint64_t framesAcknowledged_ = 0;  // bus thread only
    sdbus::Slot daemonOwnerMatch_;
};

// "04fc:5a01" or "04fc:5a01:SERIAL": the id the daemon gives an opened camera.
std::string makeDeviceId(int vid, int pid, const std::string& serial);

}  // namespace orvel
