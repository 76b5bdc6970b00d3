#include "bus_client_proxy.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cassert>
#include <exception>
#include <initializer_list>
#include <utility>

#include "bus_connection.h"
#include "bus_message_bytes.h"
#include "bus_send_ledger.h"
#include "bus_text.h"
#include "framework/bus_interface/bus_names.h"
#include "platform/event_loop.h"
#include "platform/system_log.h"

namespace device_daemon {

namespace {

// The arguments' share of a message's size: strings and arrays with their
// length words, fixed-size values as eight bytes.
std::uint64_t payloadOf(std::initializer_list<std::size_t> variableParts, std::size_t fixedParts)
{
    std::uint64_t bytes = 8 * fixedParts;
    for (const std::size_t part : variableParts) {
        bytes += part + 8;
    }
    return bytes;
}

}  // namespace

std::shared_ptr<BusClientProxy> BusClientProxy::create(BusConnection& bus, sdbus::IObject& object,
                                                       BusSendLedger& ledger, std::string destination)
{
    return std::shared_ptr<BusClientProxy>(new BusClientProxy(bus, object, ledger, std::move(destination)));
}

BusClientProxy::BusClientProxy(BusConnection& bus, sdbus::IObject& object, BusSendLedger& ledger,
                               std::string destination)
    : bus_(bus), object_(object), ledger_(ledger), destination_(std::move(destination))
{
}

void BusClientProxy::onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                                     const std::string& manufacturer, const std::string& product, bool added)
{
    send(
        ov::bus::signals::kDeviceHotplug.data(),
        [=, serial = busString(serial), xuSerial = busString(xuSerial), manufacturer = busString(manufacturer),
         product = busString(product)](sdbus::Signal& signal) {
            signal << int32_t(vid) << int32_t(pid) << serial << xuSerial << manufacturer << product << added;
        },
        payloadOf({serial.size(), xuSerial.size(), manufacturer.size(), product.size()}, 3), false);
}

void BusClientProxy::onFrameReceived(const std::string& deviceId, const std::vector<uint8_t>& data, int width,
                                     int height, const std::string& format, int64_t timestampMs)
{
    if (isClosed() || !acceptFrame()) {
        return;
    }
    send(
        ov::bus::signals::kFrameReceived.data(),
        [=, deviceId = busString(deviceId), format = busString(format)](sdbus::Signal& signal) {
            signal << deviceId;
            appendByteArray(signal, data.data(), data.size());
            signal << int32_t(width) << int32_t(height) << format << timestampMs;
        },
        payloadOf({deviceId.size(), data.size(), format.size()}, 3), true);
}

void BusClientProxy::onStillImageSaved(const std::string& deviceId, int pairIndex, const std::string& filePath)
{
    send(
        ov::bus::signals::kStillImageSaved.data(),
        [=, deviceId = busString(deviceId), filePath = busString(filePath)](sdbus::Signal& signal) {
            signal << deviceId << int32_t(pairIndex) << filePath;
        },
        payloadOf({deviceId.size(), filePath.size()}, 1), false);
}

void BusClientProxy::onHardButtonPressed(const std::string& deviceId)
{
    send(
        ov::bus::signals::kHardButtonPressed.data(),
        [deviceId = busString(deviceId)](sdbus::Signal& signal) { signal << deviceId; },
        payloadOf({deviceId.size()}, 0), false);
}

bool BusClientProxy::acceptFrame()
{
    std::uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        // With 64 accepted and none acknowledged the next notice is dropped; an acknowledgement of
        // 10 leaves 54 outstanding and room for 10 more. The subtraction cannot wrap, since
        // acknowledgements are limited to sent notices, which never outnumber accepted ones.
        if (acceptedFrames_ - acknowledgedFrames_ < kFrameWindow) {
            ++acceptedFrames_;
            return true;
        }
        dropped = ++droppedFrames_;
    }
    // Logs drops 1, 101, 201 and so on, from a copy taken under the lock so that logging happens
    // outside it.
    if (dropped % kDropLogInterval == 1) {
        ov::platform::systemLog("[BusClientProxy] %s does not acknowledge its frame notices: %llu dropped so far",
                                destination_.c_str(), static_cast<unsigned long long>(dropped));
    }
    return false;
}

void BusClientProxy::send(const char* member, std::function<void(sdbus::Signal&)> fill, std::uint64_t payloadBytes,
                          bool isFrame)
{
    if (isClosed()) {
        return;
    }
    bus_.post([self = shared_from_this(), member, fill = std::move(fill), payloadBytes, isFrame] {
        if (self->isClosed()) {
            return;
        }
        if (!self->ledger_.charge(self->destination_, BusSendLedger::kMessageOverhead + payloadBytes,
                                  BusSendLedger::Kind::Admitted)) {
            // Cut: the connection is being ended, and nothing more goes to it.
            return;
        }
        try {
            sdbus::Signal signal = self->object_.createSignal(std::string(ov::bus::kClientInterface), member);
            signal.setDestination(self->destination_);
            fill(signal);
            self->object_.emitSignal(signal);
        } catch (const std::exception& e) {
            if (isFrame) {
                // Never sent, so never acknowledged: its place in the window
                // goes back, or the window would shrink for good.
                std::lock_guard<std::mutex> lock(self->frameMutex_);
                --self->acceptedFrames_;
            }
            // The listener's line for a message that cannot reach its client;
            // nothing more is done about it.
            ov::platform::systemLog("[DeviceHelperXpcListener] client callback error: %s", e.what());
            return;
        }
        if (isFrame) {
            ++self->sentFrames_;
        }
    });
}

void BusClientProxy::acknowledgeFrames(std::uint64_t received)
{
    assert(bus_.loop().isLoopThread());
    std::lock_guard<std::mutex> lock(frameMutex_);
    // Totals are cumulative and may not go backwards: after 40, a value of 30 is ignored, and so
    // is 70 when only 64 were sent. sentFrames_ can be read here because this runs on the loop
    // thread that writes it.
    if (received < acknowledgedFrames_ || received > sentFrames_) {
        return;
    }
    acknowledgedFrames_ = received;
}

void BusClientProxy::close()
{
    assert(bus_.loop().isLoopThread());
    // Pairs with the acquire load in isClosed(), which other threads use to stop early.
    closed_.store(true, std::memory_order_release);
}

BusClientProxy::FrameCounts BusClientProxy::frameCounts() const
{
    // One lock for all three counters gives the caller a consistent snapshot.
    std::lock_guard<std::mutex> lock(frameMutex_);
    return FrameCounts{acceptedFrames_, acknowledgedFrames_, droppedFrames_};
}

}  // namespace device_daemon
