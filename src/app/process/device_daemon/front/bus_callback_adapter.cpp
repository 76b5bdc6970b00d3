/*
 * Passes device events on to one connection's client without keeping that connection alive or
 * letting an exception out to the caller. Each event locks the weak bridge to reach the proxy,
 * puts its strings through utf8OrEmpty and sends; an event of one device must first pass the
 * audience test, while hot-plug has none. Frames go through the bridge's frame queue when there is
 * one, and are tested again there. A missing proxy or a refused audience ends the event silently;
 * only exceptions are counted and logged as drops.
 */
#include "bus_callback_adapter.h"

#include <exception>
#include <utility>

#include "client_proxy.h"
#include "device_helper_callback_bridge.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"
#include "platform/utf8_text.h"

namespace device_daemon {

using ov::platform::utf8OrEmpty;

namespace {

// The connection's proxy, or null when the connection's objects are gone.
std::shared_ptr<ClientProxy> proxyOf(const std::weak_ptr<DeviceHelperCallbackBridge>& weakBridge)
{
    const std::shared_ptr<DeviceHelperCallbackBridge> bridge = weakBridge.lock();
    return bridge ? bridge->clientProxy() : nullptr;
}

void logDrop(std::atomic<std::uint64_t>& drops, const char* message, const char* reason) noexcept
{
    // fetch_add returns the old value, so the first drop gets 0 + 1 = 1 and is logged; after that
    // only multiples of kDropLogEvery are, which keeps a failing client from flooding the log.
    // Concurrent drops each get their own number.
    const std::uint64_t count = drops.fetch_add(1) + 1;
    if (count == 1 || count % BusCallbackAdapter::kDropLogEvery == 0) {
        ov::platform::systemLog("[XPCService] Dropped a %s message for the client: %s (%llu dropped so far)", message,
                                reason, static_cast<unsigned long long>(count));
    }
}

// Runs `send`; what it throws drops its message.
template <typename Send>
void guarded(std::atomic<std::uint64_t>& drops, const char* message, Send&& send) noexcept
{
    // The function is noexcept, so an exception that got past here would end the process; hence
    // the catch-all.
    try {
        send();
    } catch (const std::exception& e) {
        logDrop(drops, message, e.what());
    } catch (...) {
        logDrop(drops, message, "unknown exception");
    }
}

}  // namespace

// The audience and the counter sit behind shared pointers because queued frames use them and may
// outlive the adapter.
BusCallbackAdapter::BusCallbackAdapter(std::weak_ptr<DeviceHelperCallbackBridge> bridge, Audience audience)
    : _bridge(std::move(bridge)), _audience(std::make_shared<const Audience>(std::move(audience))),
      _drops(std::make_shared<std::atomic<std::uint64_t>>(0))
{
}

BusCallbackAdapter::~BusCallbackAdapter() = default;

void BusCallbackAdapter::onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                                         const std::string& manufacturer, const std::string& product, bool added)
{
    guarded(*_drops, "hot-plug", [&] {
        const std::shared_ptr<ClientProxy> proxy = proxyOf(_bridge);
        if (!proxy)
            return;
        proxy->onDeviceHotplug(vid, pid, utf8OrEmpty(serial), utf8OrEmpty(xuSerial), utf8OrEmpty(manufacturer),
                               utf8OrEmpty(product), added);
    });
}

void BusCallbackAdapter::onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                                         const std::vector<uint8_t>& data, int64_t timestampMs)
{
    guarded(*_drops, "frame", [&] {
        if (!(*_audience)(deviceId))
            return;
        // Holds the bridge itself and not just its proxy, since the raw queue pointer below comes
        // from it.
        const std::shared_ptr<DeviceHelperCallbackBridge> bridge = _bridge.lock();
        std::shared_ptr<ClientProxy> proxy = bridge ? bridge->clientProxy() : nullptr;
        if (!proxy)
            return;

        // Without a queue the frame is converted and sent on the calling thread.
        ov::platform::SerialQueue* frameQueue = bridge->frameQueue();
        if (!frameQueue) {
            proxy->onFrameReceived(utf8OrEmpty(deviceId), data, width, height, utf8OrEmpty(format), timestampMs);
            return;
        }
        // Only copies here; conversion and sending happen on the frame queue.
        // A queue that refuses (the connection is being torn down, or the
        // daemon is stopping) drops the frame.
        std::weak_ptr<ClientProxy> weakProxy = proxy;
        // Queued frames hold the proxy only weakly, so a waiting frame cannot prolong its life.
        proxy.reset();
        frameQueue->post([weakProxy = std::move(weakProxy), audience = _audience, drops = _drops, deviceId, format,
                          data, width, height, timestampMs] {
            // The outer guard may have returned by the time this runs, so the task needs its own.
            guarded(*drops, "frame", [&] {
                const std::shared_ptr<ClientProxy> target = weakProxy.lock();
                // The device may have changed hands while the frame waited.
                if (!target || !(*audience)(deviceId))
                    return;
                target->onFrameReceived(utf8OrEmpty(deviceId), data, width, height, utf8OrEmpty(format), timestampMs);
            });
        });
    });
}

void BusCallbackAdapter::onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath)
{
    guarded(*_drops, "still", [&] {
        if (!(*_audience)(deviceId))
            return;
        const std::shared_ptr<ClientProxy> proxy = proxyOf(_bridge);
        if (!proxy)
            return;
        // Sent on the calling thread, not through the frame queue: only the file's path travels,
        // not the image.
        proxy->onStillImageSaved(utf8OrEmpty(deviceId), pairIndex, utf8OrEmpty(filePath));
    });
}

void BusCallbackAdapter::onHardButtonPressed(const std::string& deviceId)
{
    guarded(*_drops, "button", [&] {
        if (!(*_audience)(deviceId))
            return;
        const std::shared_ptr<ClientProxy> proxy = proxyOf(_bridge);
        if (!proxy)
            return;
        proxy->onHardButtonPressed(utf8OrEmpty(deviceId));
    });
}

}  // namespace device_daemon
