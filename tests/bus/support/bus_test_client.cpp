/*
 * Puts the D-Bus traffic with the daemon into values a test can inspect and wait for. Calls leave
 * through one proxy and come back as a Reply that carries either the message or the error's name
 * and text. Signals take the other path: handlers registered by subscribe() decode them on the
 * dispatching thread, append to notices_ under the mutex and wake waitFor(). The constructor
 * registers the handlers before it starts the event loop, so a signal dispatched by that loop
 * finds its handler in place.
 */
#include "bus_test_client.h"

#include "framework/bus_interface/bus_names.h"

namespace ovtest {

BusTestClient::BusTestClient(bool startReading)
    : connection_(sdbus::createSystemBusConnection()),
      proxy_(sdbus::createProxy(*connection_, std::string(ov::bus::kBusName), std::string(ov::bus::kObjectPath)))
{
    subscribe();
    if (startReading) {
        this->startReading();
    }
}

BusTestClient::~BusTestClient()
{
    // The handlers capture this and use the mutex, the condition variable and the record, which
    // are declared after the connection and so destroyed before it. Dropping the proxy and leaving
    // the loop here stops the handlers while those members still exist.
    proxy_.reset();
    connection_->leaveEventLoop();
}

std::string BusTestClient::uniqueName() const
{
    return connection_->getUniqueName();
}

void BusTestClient::startReading()
{
    connection_->enterEventLoopAsync();
}

sdbus::MethodCall BusTestClient::newCall(std::string_view method)
{
    return proxy_->createMethodCall(std::string(ov::bus::kServiceInterface), std::string(method));
}

sdbus::MethodCall BusTestClient::newCallOn(std::string_view interface, std::string_view method)
{
    return proxy_->createMethodCall(std::string(interface), std::string(method));
}

BusTestClient::Reply BusTestClient::send(sdbus::MethodCall& message, std::chrono::microseconds timeout)
{
    Reply reply;
    try {
        // The proxy takes the timeout as a bare count of microseconds: the default of 10 s goes in
        // as 10000000.
        reply.message = proxy_->callMethod(message, static_cast<uint64_t>(timeout.count()));
        // Reached only when callMethod has not thrown; otherwise ok keeps its initial false and
        // message stays empty.
        reply.ok = true;
    } catch (const sdbus::Error& e) {
        reply.errorName = e.getName();
        reply.errorMessage = e.getMessage();
    }
    return reply;
}

void BusTestClient::sendAsync(sdbus::MethodCall& message, std::function<void(Reply&)> done)
{
    proxy_->callMethod(
        message,
        [done = std::move(done)](sdbus::MethodReply& message, const sdbus::Error* error) {
            // A null error means success. Failures, a timeout among them, arrive through the same
            // callback, so done has to look at ok before it reads values.
            Reply reply;
            if (error != nullptr) {
                reply.errorName = error->getName();
                reply.errorMessage = error->getMessage();
            } else {
                reply.ok = true;
                reply.message = message;
            }
            done(reply);
        },
        static_cast<uint64_t>(timeout_.count()));
}

void BusTestClient::subscribe()
{
    namespace s = ov::bus::signals;
    const std::string interface(ov::bus::kClientInterface);
    proxy_->registerSignalHandler(interface, std::string(s::kFrameReceived), [this](sdbus::Signal& signal) {
        FrameNotice frame;
        // Each >> takes the signal's next argument, so the order and types here must match those
        // the daemon sends.
        signal >> frame.deviceId >> frame.data >> frame.width >> frame.height >> frame.format >> frame.timestampMs;
        frame.received = std::chrono::steady_clock::now();
        std::uint64_t count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.frames.push_back(std::move(frame));
            // Taken under the lock that covers the push, so it is the running total with this
            // frame included.
            count = notices_.frames.size();
        }
        changed_.notify_all();
        const std::uint64_t every = ackEvery_.load();
        // Zero is tested first, which also keeps it out of the modulo. With 16, acknowledgements
        // go out at frames 16, 32 and 48 and carry those totals, not the number since the last
        // one.
        if (every != 0 && count % every == 0) {
            auto ack = newCall(ov::bus::methods::kAckFrameNotices);
            ack << count;
            // This runs on the dispatching thread, which must not block waiting for a reply.
            ack.dontExpectReply();
            proxy_->callMethod(ack);
        }
    });
    proxy_->registerSignalHandler(interface, std::string(s::kDeviceHotplug), [this](sdbus::Signal& signal) {
        std::int32_t vid, pid;
        std::string serial, xuSerial, manufacturer, product;
        bool added;
        signal >> vid >> pid >> serial >> xuSerial >> manufacturer >> product >> added;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.hotplugSerials.push_back(serial);
        }
        changed_.notify_all();
    });
    proxy_->registerSignalHandler(interface, std::string(s::kStillImageSaved), [this](sdbus::Signal& signal) {
        std::string deviceId, path;
        std::int32_t pairIndex;
        signal >> deviceId >> pairIndex >> path;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Flattened to one string for easy comparison: device "cam1", pair 0 and path
            // "/still/cam1" give "cam1 0 /still/cam1".
            notices_.stills.push_back(deviceId + " " + std::to_string(pairIndex) + " " + path);
        }
        changed_.notify_all();
    });
    proxy_->registerSignalHandler(interface, std::string(s::kHardButtonPressed), [this](sdbus::Signal& signal) {
        std::string deviceId;
        signal >> deviceId;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.buttons.push_back(deviceId);
        }
        changed_.notify_all();
    });
    // The handlers registered above take effect with this call, so it has to come after the last
    // of them.
    proxy_->finishRegistration();
}

BusTestClient::Notices BusTestClient::notices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
}

std::size_t BusTestClient::frameCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_.frames.size();
}

bool BusTestClient::waitFor(const std::function<bool(const Notices&)>& done, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so notices already received count. It runs
    // with mutex_ held: done must use its argument and not call notices() or frameCount(), which
    // lock the same mutex.
    return changed_.wait_for(lock, timeout, [&] { return done(notices_); });
}

}  // namespace ovtest
