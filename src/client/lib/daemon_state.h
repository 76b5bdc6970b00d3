#pragma once
// DaemonState: what a client knows of the daemon on its bus. Which unique
// name owns com.orvel.device-helper now: client messages count only when
// that connection sent them, since any connection on the bus may address a
// signal to this client's unique name. And the client's running streams,
// each with what the bus thread has learned for it: the frame notices of its
// camera, the camera leaving, the daemon that serves it going away.
//
// The owner is learnt from the bus itself: once from GetNameOwner when the
// client connects, then from every NameOwnerChanged the bus sends. A daemon
// that ends, crashes or is restarted gives up its unique name: every stream
// it served ends as daemon gone, and so does every stream once the bus
// connection is lost.
//
// Thread rules: every member may be called from any thread. One leaf mutex
// guards the owner and the stream table; a StreamWatch's fields are atomics
// that the reading thread of its stream reads without it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace orvel {

struct FrameNotice;

// What the bus thread tells one stream.
struct StreamWatch {
    explicit StreamWatch(std::string daemon) : daemonName(std::move(daemon)) { }

    // The unique name of the daemon that started the stream.
    const std::string daemonName;
    std::atomic<std::uint64_t> notices{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<std::int64_t> timestampMs{0};
    std::atomic<bool> cameraGone{false};
    std::atomic<bool> daemonGone{false};
};

class DaemonState {
public:
    // The unique name that owns the daemon's name now; empty when nobody does
    // (or the bus is lost).
    std::string owner() const;
    // Whether `sender` is that name: the only sender of client messages.
    bool isOwner(const std::string& sender) const;

    // The bus said the daemon's name went from `oldOwner` to `newOwner`
    // (either may be empty). The streams `oldOwner` served end as daemon
    // gone. Only for what the bus itself sent: the caller checks the sender.
    void ownerChanged(const std::string& oldOwner, const std::string& newOwner);
    // The bus connection broke: no owner from now on, every stream ends.
    void busLost();
    bool isBusLost() const;

    // Starts telling a stream of `deviceId`, started by `daemonName`, what
    // the bus thread learns. A stream whose daemon has already left the bus
    // (between its answer and this call) is gone at once.
    std::shared_ptr<StreamWatch> watch(const std::string& deviceId, const std::string& daemonName);
    void unwatch(const std::string& deviceId, const std::shared_ptr<StreamWatch>& watch);

    // A frame notice of the daemon: counted for every stream of its camera.
    void frameNotice(const FrameNotice& notice);
    // The camera of `deviceId` left (a hot-plug removal of the daemon).
    void cameraLeft(const std::string& deviceId);

private:
    mutable std::mutex mutex_;  // guards the fields below; a leaf lock
    std::string owner_;
    // The unique names seen giving the daemon's name up: a bus never gives a
    // unique name out twice, so a name in here is gone for good.
    std::set<std::string> departed_;
    bool busLost_ = false;
    std::multimap<std::string, std::shared_ptr<StreamWatch>> watches_;
};

}  // namespace orvel
