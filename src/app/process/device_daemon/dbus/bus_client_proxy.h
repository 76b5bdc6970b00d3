#pragma once
// BusClientProxy: the route back to one client connection. Each of the four
// client messages becomes a signal of the client interface, sent from the
// daemon's object and addressed to the client's unique name alone (a unicast
// signal: the bus delivers it to that connection only).
//
// Flow control of frame notices: a client that stops reading would make the
// bus queue notices for it until the bus stalls the daemon's own connection,
// and every other client with it. So at most kFrameWindow FrameReceived
// notices may be on their way to a client that has not acknowledged them
// (the client calls AckFrameNotices with the number it has received in all);
// beyond that, frame notices are dropped and counted. Hot-plug, still and
// button notices are few and carry what the client cannot learn otherwise:
// they are never dropped.
//
// A message that cannot be sent (sd-bus refuses it) is logged with the
// listener's line "[DeviceHelperXpcListener] client callback error: ..." and
// dropped.
//
// Every message also counts against the client's bound in the send ledger:
// a client that does not read what it is sent is cut there, and nothing more
// goes to it.
//
// Thread rules: the four messages may be called from any thread,
// concurrently; they copy what they send, post it to the loop and return
// without waiting. acknowledgeFrames() and close() are loop thread only.
// frameCounts() any thread.
//
// Lifetime: shared by the connection's registry entry, the front (which keeps
// it until its connection is torn down) and the tasks it posts. The bus
// connection and the object outlive the proxy's use: whoever owns them closes
// every proxy on the loop thread before letting them go, and a closed proxy
// touches neither again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/process/device_daemon/front/client_proxy.h"

namespace sdbus {
class IObject;
class Signal;
}  // namespace sdbus

namespace device_daemon {

class BusConnection;
class BusSendLedger;

class BusClientProxy final : public ClientProxy, public std::enable_shared_from_this<BusClientProxy> {
public:
    // Frame notices that may be sent and not yet acknowledged.
    static constexpr std::uint64_t kFrameWindow = 64;
    // Dropped frame notices are logged at the first drop and then every this many.
    static constexpr std::uint64_t kDropLogInterval = 100;

    // `destination` is the client's unique name. Any thread.
    static std::shared_ptr<BusClientProxy> create(BusConnection& bus, sdbus::IObject& object, BusSendLedger& ledger,
                                                  std::string destination);

    BusClientProxy(const BusClientProxy&) = delete;
    BusClientProxy& operator=(const BusClientProxy&) = delete;

    // --- ClientProxy (any thread)
    void onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                         const std::string& manufacturer, const std::string& product, bool added) override;
    // Dropped while kFrameWindow notices are unacknowledged.
    void onFrameReceived(const std::string& deviceId, const std::vector<uint8_t>& data, int width, int height,
                         const std::string& format, int64_t timestampMs) override;
    void onStillImageSaved(const std::string& deviceId, int pairIndex, const std::string& filePath) override;
    void onHardButtonPressed(const std::string& deviceId) override;

    // The client has received `received` FrameReceived notices since it
    // connected. A value below the last one, or above the number actually
    // sent, is ignored: it cannot open the window further than the client
    // has really read. Loop thread only.
    void acknowledgeFrames(std::uint64_t received);

    // The connection is gone: every later message, and every message still
    // on its way to the loop, is dropped without a trace. Loop thread only.
    void close();
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }

    const std::string& destination() const { return destination_; }

    struct FrameCounts {
        std::uint64_t accepted = 0;  // frame notices taken for sending
        std::uint64_t acknowledged = 0;  // the client's last valid acknowledgement
        std::uint64_t dropped = 0;  // frame notices dropped by the window
    };
    // Any thread.
    FrameCounts frameCounts() const;

private:
    BusClientProxy(BusConnection& bus, sdbus::IObject& object, BusSendLedger& ledger, std::string destination);

    // Posts a signal of the client interface named `member`; `fill` appends
    // its arguments (about `payloadBytes`) on the loop thread.
    void send(const char* member, std::function<void(sdbus::Signal&)> fill, std::uint64_t payloadBytes, bool isFrame);
    // Takes a frame notice into the window, or counts it as dropped.
    bool acceptFrame();

    BusConnection& bus_;
    sdbus::IObject& object_;
    BusSendLedger& ledger_;
    const std::string destination_;
    std::atomic<bool> closed_{false};

    // Guards the three counters of the window. A leaf lock: nothing is called
    // while it is held.
    mutable std::mutex frameMutex_;
    std::uint64_t acceptedFrames_ = 0;
    std::uint64_t acknowledgedFrames_ = 0;
    std::uint64_t droppedFrames_ = 0;

    std::uint64_t sentFrames_ = 0;  // loop thread only: frame notices handed to the bus
};

}  // namespace device_daemon
