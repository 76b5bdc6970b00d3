/*
 * Turns the daemon's cameras into PipeWire nodes and runs a camera's stream while its node has a
 * consumer. A camera goes through probe(), which opens it to read its sizes, and publish(), which
 * makes the node; the node's demand then comes back through the loop to applyDemand(), which
 * starts or stops the feed. A failure leaves a Wait value on the camera, and tick() works those
 * off through serviceWaits(). Callbacks that change a camera are posted with its device id and
 * looked up again on arrival, as the camera may have gone meanwhile.
 */
#include "camera_bridge.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "node_identity.h"

#ifndef OV_BRIDGE_INSTALLED_PATH
#error "OV_BRIDGE_INSTALLED_PATH must name the installed bridge"
#endif

namespace bridge {
namespace {

using orvel::DeviceHelperError;
using orvel::ErrorCode;

// A device id that names no camera: switching the button watch off for it
// makes this connection the receiver of the daemon's messages.
constexpr const char* kNoCamera = "0000:0000:-";
// The first retry comes after 1 s and the delay doubles with each failure in a row, up to the
// longest; scheduleRetry() does the sum.
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(60);
// How long a camera's failed node stays once the camera is gone, so that its
// consumers see the error before the node goes (then the next tick removes it).
constexpr auto kFailedNodeLinger = std::chrono::milliseconds(500);

// Milliseconds of the monotonic clock, so a change of the wall clock does not move them.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Words that fit after "held for": the holder's device key if the error carries one, otherwise
// just "a camera".
std::string leaseHolderText(const DeviceHelperError& error)
{
    return error.holderDeviceKey().empty() ? std::string("a camera") : "device key " + error.holderDeviceKey();
}

}  // namespace

// Only keeps the references; the daemon is first called in start().
CameraBridge::CameraBridge(ov::platform::EventLoop& loop, orvel::DeviceHelperClient& client, PipeWireSession& pipewire)
    : loop_(loop), client_(client), pipewire_(pipewire)
{
}

CameraBridge::~CameraBridge()
{
    // The feed writes into the node, so it is stopped before the node is reset. stopFeed() also
    // closes the camera, and closeIfOpen() swallows the daemon's errors, so a daemon that is
    // already gone does not make the destructor throw.
    for (auto& [id, camera] : cameras_) {
        if (camera.feed) {
            stopFeed(camera, "the bridge is stopping");
        }
        camera.node.reset();
    }
}

// ---- the daemon's messages and its state

bool CameraBridge::daemonTrouble(const DeviceHelperError& error, const std::string& doing)
{
    // A refusal is final: the loop ends instead of retrying, and refused() tells the caller why it
    // ended.
    if (error.code() == ErrorCode::kNotAdmitted) {
        spdlog::error("[bridge] {}: {} Run the installed bridge ({}), e.g. systemctl --user start "
                      "orvel-camera-bridge.",
                      doing, error.what(), OV_BRIDGE_INSTALLED_PATH);
        refused_ = true;
        loop_.stop();
        return false;
    }
    if (error.code() == ErrorCode::kDaemonNotRunning || error.code() == ErrorCode::kBusUnavailable ||
        error.code() == ErrorCode::kTimeout) {
        // Logged on the change from up to down only; tick() comes through here every second while
        // the daemon is away and would otherwise fill the log.
        if (!daemonDown_) {
            spdlog::error("[bridge] {}: {}; the cameras are published here once the daemon answers (checked every "
                          "second)",
                          doing, error.what());
        }
        daemonDown_ = true;
        return false;
    }
    spdlog::error("[bridge] {}: {}", doing, error.what());
    // The daemon did answer, so this failure concerns one call or one camera and the caller may
    // schedule its own retry.
    return true;
}

void CameraBridge::claimMessages()
{
    try {
        (void)client_.startHotplugMonitor();
        client_.setHardDetect(kNoCamera, false);
    } catch (const DeviceHelperError& e) {
        // Switching the watch off for no camera answers "camera gone": the
        // daemon has made this connection its receiver all the same.
        if (e.code() != ErrorCode::kCameraGone) {
            throw;
        }
    }
    // Reached only if the claim went through. After a throw the flag keeps its value, so a claim
    // that was due is tried again at a later tick.
    messagesElsewhere_ = false;
}

void CameraBridge::start()
{
    try {
        // Messages are claimed before the list is read, so that a camera plugged in between the
        // two is still announced by a notice.
        claimMessages();
        reconcile();
    } catch (const DeviceHelperError& e) {
        daemonTrouble(e, "cannot reach the device helper");
    }
}

void CameraBridge::tick()
{
    // Done before the daemon is asked anything, so failed nodes go on time even while it does not
    // answer.
    removeGoneCameras();
    orvel::LeaseInfo lease;
    try {
        lease = client_.queryLease();
    } catch (const DeviceHelperError& e) {
        daemonTrouble(e, "the device helper does not answer");
        // Without a lease answer no wait can be judged, so all of them stay as they are until the
        // next tick.
        return;
    }
    try {
        if (daemonDown_) {
            spdlog::info("[bridge] the device helper answers again");
            // Cleared before the calls below: if one of them finds the daemon gone again,
            // daemonTrouble() sets the flag anew and the next tick repeats the whole step.
            daemonDown_ = false;
            claimMessages();
            reconcile();
        }
        // A held lease with no feed of our own belongs to another application, which may now be
        // the receiver of the daemon's messages.
        if (lease.held() && !anyFeed()) {
            messagesElsewhere_ = true;
        }
        // Notices may have been missed while the other application was the receiver, so claiming
        // them again is not enough: reconcile() compares the whole list.
        if (!lease.held() && messagesElsewhere_) {
            claimMessages();
            reconcile();
        }
        // A lease held by this bridge's own stream counts as held too, so other cameras are not
        // probed while one is streaming.
        serviceWaits(!lease.held());
    } catch (const DeviceHelperError& e) {
        daemonTrouble(e, "talking to the device helper");
    }
}

void CameraBridge::daemonChanged(bool running)
{
    if (!running) {
        spdlog::warn("[bridge] the device helper went away: its streams have ended; the bridge turns to it again once "
                     "it runs");
        // Set here without daemonTrouble(), so the ticks that follow do not log the same outage a
        // second time.
        daemonDown_ = true;
        return;
    }
    try {
        spdlog::info("[bridge] the device helper runs (again)");
        claimMessages();
        // Cleared only after the claim succeeded; if it throws, an outage already noted stays
        // noted and tick() takes over the recovery.
        daemonDown_ = false;
        reconcile();
    } catch (const DeviceHelperError& e) {
        daemonTrouble(e, "the device helper restarted");
    }
}

void CameraBridge::onDeviceHotplug(const orvel::HotplugEvent& event)
{
    // Filled in only to let deviceId() build the id, so that it has the same form as the keys of
    // cameras_.
    orvel::DeviceInfo camera;
    camera.vid = event.vid;
    camera.pid = event.pid;
    camera.serial = event.serial;
    const std::string deviceId = camera.deviceId();
    const bool added = event.added;
    // The id and the flag are captured by value because the event is a reference that need not
    // outlive this call.
    loop_.post([this, deviceId, added] {
        try {
            if (added) {
                // An arrival goes through the full list, since the rest of the DeviceInfo, such as
                // the product name, comes from there.
                reconcile();
            } else {
                withdraw(deviceId, "the camera was unplugged");
            }
        } catch (const DeviceHelperError& e) {
            daemonTrouble(e, "after a hot-plug notice");
        }
    });
}

void CameraBridge::onFrameReceived(const orvel::FrameNotice& notice)
{
    // Held during noticeArrived() as well: stopFeed() takes the same mutex to remove the entry
    // before it destroys the feed, so the pointer stays valid here. A notice for a camera without
    // a feed is dropped.
    std::lock_guard<std::mutex> lock(feedsMutex_);
    const auto it = feeds_.find(notice.deviceId);
    if (it != feeds_.end()) {
        it->second->noticeArrived(notice.timestampMs);
    }
}

// ---- cameras and their nodes

void CameraBridge::reconcile()
{
    const std::vector<orvel::DeviceInfo> attached = client_.enumerateDevices();
    // Ids are collected first because withdraw() may erase from cameras_, which would invalidate
    // the iterator of the loop above.
    std::vector<std::string> gone;
    for (const auto& [id, camera] : cameras_) {
        const bool present = std::any_of(attached.begin(), attached.end(),
                                         [&id = id](const orvel::DeviceInfo& d) { return d.deviceId() == id; });
        if (!present && !camera.gone) {
            gone.push_back(id);
        }
    }
    for (const std::string& id : gone) {
        withdraw(id, "the camera is not attached any more");
    }
    for (const orvel::DeviceInfo& info : attached) {
        auto [it, added] = cameras_.try_emplace(info.deviceId());
        Camera& camera = it->second;
        // The fresh Camera starts at Wait::kProbe with no failures, so the loop below probes it.
        // Its generation is 0, while nextGeneration_ starts at 1, so late callbacks of the old
        // node match nothing.
        if (camera.gone) {
            // Plugged in again before its failed node went: a camera anew.
            camera = Camera{};
            added = true;
        }
        camera.info = info;
        if (added) {
            spdlog::info("[bridge] camera {} ({}) is attached", it->first, info.product);
        }
    }
    for (auto& [id, camera] : cameras_) {
        // Only cameras that have not failed yet are probed here. One with failures is left to
        // serviceWaits(), so that a burst of hot-plug notices does not get round its back-off.
        if (!camera.gone && camera.wait == Wait::kProbe && camera.failures == 0) {
            probe(camera);
        }
    }
}

void CameraBridge::serviceWaits(bool leaseFree)
{
    const Clock::time_point now = Clock::now();
    for (auto& [id, camera] : cameras_) {
        if (camera.gone) {
            continue;
        }
        // publish() and probe() change a camera in place and neither add nor erase entries, which
        // keeps this loop's iterator valid.
        switch (camera.wait) {
        case Wait::kNone:
            break;
        case Wait::kProbe:
            // Probing opens the camera and so needs the lease; a retry that falls due while the
            // lease is held waits for the first tick that finds it free.
            if (leaseFree && now >= camera.retryAt) {
                probe(camera);
            }
            break;
        case Wait::kLeaseFree:
            if (leaseFree) {
                spdlog::info("[lease] the camera lease is free: camera {} is published again", id);
                publish(camera);
            }
            break;
        case Wait::kRetry:
            // Making a node needs no lease, so only the time counts here.
            if (now >= camera.retryAt) {
                publish(camera);
            }
            break;
        }
    }
}

void CameraBridge::scheduleRetry(Camera& camera, Wait wait)
{
    camera.wait = wait;
    // With failures at 0, 1, 2 the delay is 1, 2, 4 s; at 5 it is 32 s, and from 6 on 64 s is cut
    // to 60 s. Limiting the shift to 6 keeps it in range however long the camera keeps failing.
    const auto delay = std::min<Clock::duration>(kFirstRetry * (1 << std::min(camera.failures, 6)), kLongestRetry);
    camera.retryAt = Clock::now() + delay;
    ++camera.failures;
}

void CameraBridge::probe(Camera& camera)
{
    const orvel::DeviceInfo& info = camera.info;
    std::vector<orvel::Resolution> resolutions;
    try {
        // Stored at once, so that the handler below closes the camera if reading the sizes fails;
        // if the open itself fails there is no id and closeIfOpen() does nothing.
        camera.openedId = client_.openDevice(info.vid, info.pid, info.serial);
        resolutions = client_.supportedResolutions(camera.openedId);
        // Closed before the node is made: an idle node must not hold the lease.
        closeIfOpen(camera);
    } catch (const DeviceHelperError& e) {
        closeIfOpen(camera);
        if (e.code() == ErrorCode::kLeaseBusy) {
            if (camera.wait != Wait::kProbe || camera.failures == 0) {
                spdlog::info("[publish] camera {}: its formats are read once the camera lease is free (held for {})",
                             info.deviceId(), leaseHolderText(e));
            }
            camera.wait = Wait::kProbe;
            // At least 1, which silences the message above on later tries and keeps reconcile()
            // from probing again. A busy lease does not lengthen the back-off, and retryAt is now,
            // so the next tick with a free lease probes.
            camera.failures = std::max(camera.failures, 1);
            camera.retryAt = Clock::now();
            return;
        }
        if (!daemonTrouble(e, "camera " + info.deviceId() + ": cannot read its formats")) {
            // No retry is scheduled with the daemon away: the wait is still kProbe, so the camera
            // is probed once the daemon answers again.
            return;
        }
        scheduleRetry(camera, Wait::kProbe);
        return;
    }
    camera.modes = offeredModes(resolutions);
    if (camera.modes.empty()) {
        spdlog::warn("[publish] camera {} lists no MJPEG size the daemon can decode ({} sizes in all): no node",
                     info.deviceId(), resolutions.size());
        // Nothing to wait for, as the sizes would be the same next time. The entry stays without a
        // node, and the camera is probed again only after it has left and come back.
        camera.wait = Wait::kNone;
        return;
    }
    publish(camera);
}

void CameraBridge::publish(Camera& camera)
{
    if (camera.feed) {
        stopFeed(camera, "its node is made again");
    }
    camera.node.reset();
    camera.demand = NodeDemand{};
    // Each attempt gets a new number, so demand posted by the node just reset no longer matches in
    // onDemand().
    camera.generation = nextGeneration_++;
    const std::string deviceId = camera.info.deviceId();
    const std::uint64_t generation = camera.generation;
    const NodeIdentity identity = nodeIdentityFor(camera.info);
    try {
        camera.node = std::make_unique<CameraNode>(
            pipewire_, identity, camera.modes, [this, deviceId, generation](const NodeDemand& demand) {
                loop_.post([this, deviceId, generation, demand] { onDemand(deviceId, generation, demand); });
            });
    } catch (const std::exception& e) {
        spdlog::error("[publish] camera {}: {}", deviceId, e.what());
        scheduleRetry(camera, Wait::kRetry);
        return;
    }
    // From here applyDemand() may start a feed; a failed node is kept from it by any other wait.
    camera.wait = Wait::kNone;
    camera.failures = 0;
    std::string formats;
    for (const VideoMode& mode : camera.modes) {
        formats += (formats.empty() ? "" : ", ") + describe(mode);
    }
    spdlog::info("[publish] camera {} is PipeWire node {} (\"{}\"): {}", deviceId, identity.name, identity.description,
                 formats);
}

void CameraBridge::withdraw(const std::string& deviceId, const std::string& why)
{
    const auto it = cameras_.find(deviceId);
    // The same departure can be reported twice, by a notice and by reconcile(); the second report
    // finds nothing to do.
    if (it == cameras_.end() || it->second.gone) {
        return;
    }
    Camera& camera = it->second;
    if (camera.feed) {
        // Its consumers see the stream end in the error state, not a frozen
        // picture; the failed node goes at the next tick.
        stopFeed(camera, why);
        camera.node->fail(-ENODEV, "camera " + deviceId + ": " + why);
        camera.gone = true;
        camera.goneAt = Clock::now();
        spdlog::info("[hotplug] camera {}: {}; its stream ended in the error state", deviceId, why);
        return;
    }
    // Copied before the reset, since the log line below still needs it.
    const std::string name = camera.node ? camera.node->name() : std::string();
    camera.node.reset();
    cameras_.erase(it);
    spdlog::info("[hotplug] camera {}: {}{}", deviceId, why, name.empty() ? "" : "; node " + name + " withdrawn");
}

void CameraBridge::removeGoneCameras()
{
    const Clock::time_point now = Clock::now();
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        // Counted from goneAt: with a tick every second, a node that failed 300 ms before one tick
        // stays for that tick and goes at the next, about 1.3 s after the failure.
        if (it->second.gone && now - it->second.goneAt >= kFailedNodeLinger) {
            spdlog::info("[hotplug] camera {}: node {} withdrawn", it->first,
                         it->second.node ? it->second.node->name() : std::string("(none)"));
            it = cameras_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- streams

void CameraBridge::onDemand(const std::string& deviceId, std::uint64_t generation, const NodeDemand& demand)
{
    const auto it = cameras_.find(deviceId);
    // Demand is ignored if the camera left, or if its node was replaced or has failed for good
    // since the call was posted.
    if (it == cameras_.end() || it->second.generation != generation || !it->second.node || it->second.gone) {
        return;
    }
    it->second.demand = demand;
    try {
        applyDemand(it->second);
    } catch (const DeviceHelperError& e) {
        daemonTrouble(e, "camera " + deviceId);
    }
}

void CameraBridge::applyDemand(Camera& camera)
{
    const NodeDemand& demand = camera.demand;
    const bool wanted = demand.running && demand.mode;
    // A new format is a stop and a fresh start: going from 1280x720 to 1920x1080, the feed is
    // stopped here and the condition below starts another in the same call. The mode is read only
    // when wanted is true, so the optional is never empty there.
    if (camera.feed && (!wanted || camera.feed->mode() != *demand.mode)) {
        stopFeed(camera, wanted ? "its consumers chose another format" : "no consumer is left");
    }
    if (wanted && !camera.feed && camera.wait == Wait::kNone) {
        startFeed(camera);
    }
}

bool CameraBridge::anyFeed() const
{
    return std::any_of(cameras_.begin(), cameras_.end(),
                       [](const auto& entry) { return entry.second.feed != nullptr; });
}

void CameraBridge::startFeed(Camera& camera)
{
    const orvel::DeviceInfo& info = camera.info;
    const VideoMode mode = *camera.demand.mode;
    const std::string deviceId = info.deviceId();
    const std::uint64_t generation = camera.generation;
    try {
        camera.openedId = client_.openDevice(info.vid, info.pid, info.serial);
        // Read before the stream is asked for, so it is never later than the stream's start.
        const std::int64_t startMs = steadyMs();
        std::unique_ptr<orvel::FrameStream> stream = client_.startStream(camera.openedId, streamOptionsFor(mode));
        camera.feed =
            std::make_unique<FrameFeed>(std::move(stream), mode, startMs, *camera.node, [this, deviceId, generation] {
                loop_.post([this, deviceId, generation] { onFeedEnded(deviceId, generation); });
            });
    } catch (const DeviceHelperError& e) {
        // Gives the lease back when the camera was opened but its stream did not start; otherwise
        // this bridge would block its own retries.
        closeIfOpen(camera);
        if (e.code() == ErrorCode::kLeaseBusy) {
            reportBusyLease(camera, e);
            return;
        }
        if (daemonTrouble(e, "camera " + deviceId + ": cannot start its stream")) {
            failNode(camera, -EIO, "camera " + deviceId + ": " + e.what());
        } else {
            failNode(camera, -EIO, "camera " + deviceId + ": the device helper does not answer: " + e.what());
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(feedsMutex_);
        // Keyed by the daemon's id for the open camera, which is what frame notices are looked up
        // by. Notices that arrive before this line are dropped.
        feeds_[camera.openedId] = camera.feed.get();
    }
    spdlog::info("[start] camera {}: streaming {} to PipeWire node {}", deviceId, describe(mode), camera.node->name());
}

void CameraBridge::stopFeed(Camera& camera, const std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(feedsMutex_);
        // Must come first: once the entry is gone the bus thread cannot reach the feed any more.
        // It also needs openedId, which closeIfOpen() clears below.
        feeds_.erase(camera.openedId);
    }
    camera.feed->stop();
    // Read after stop(), when the totals are final, and before the feed is destroyed.
    const FrameFeed::Counts c = camera.feed->counts();
    camera.feed.reset();
    closeIfOpen(camera);
    spdlog::info("[stop] camera {}: stream stopped ({}): {} frames, {} sent, {} dropped while every buffer was "
                 "held, {} dropped otherwise",
                 camera.info.deviceId(), why, c.frames, c.delivered, c.droppedHeld, c.droppedOther);
}

void CameraBridge::closeIfOpen(Camera& camera)
{
    if (camera.openedId.empty()) {
        return;
    }
    // Cleared before the call, so a close that fails is not tried again and the camera counts as
    // closed either way.
    const std::string id = std::exchange(camera.openedId, std::string());
    try {
        client_.closeDevice(id);
    } catch (const DeviceHelperError& e) {
        // The camera or the daemon went meanwhile: nothing is left open.
        spdlog::debug("[stop] camera {}: close: {}", id, e.what());
    }
}

void CameraBridge::onFeedEnded(const std::string& deviceId, std::uint64_t generation)
{
    const auto it = cameras_.find(deviceId);
    // The feed may have been stopped, or its node replaced, between the post and this call.
    if (it == cameras_.end() || it->second.generation != generation || !it->second.feed) {
        return;
    }
    Camera& camera = it->second;
    // Done before the daemon is asked for the cause, so that the camera is closed even if that
    // question fails.
    stopFeed(camera, "the stream ended by itself");
    // Why: the camera left, the daemon went, or it stopped serving the camera.
    bool attached = true;
    std::string why;
    try {
        const std::vector<orvel::DeviceInfo> devices = client_.enumerateDevices();
        attached = std::any_of(devices.begin(), devices.end(),
                               [&](const orvel::DeviceInfo& d) { return d.deviceId() == deviceId; });
        why = attached ? "the device helper stopped serving the camera: start the stream again"
                       : "the camera was unplugged: plug it in again and its node comes back";
    } catch (const DeviceHelperError& e) {
        // attached stays true here: with no list to go by, the camera is not taken for unplugged,
        // and reconcile() settles it when the daemon is back.
        daemonTrouble(e, "camera " + deviceId + ": its stream ended");
        why = std::string("the device helper went away: ") + e.what();
    }
    failNode(camera, -ENODEV, "camera " + deviceId + ": " + why);
    if (!attached) {
        // Overrides the retry failNode() has just scheduled, because serviceWaits() passes over
        // gone cameras.
        camera.gone = true;
        camera.goneAt = Clock::now();
    }
}

void CameraBridge::reportBusyLease(Camera& camera, const DeviceHelperError& error)
{
    const std::string deviceId = camera.info.deviceId();
    std::string holder = "by another application; close that application or stop its stream";
    for (const auto& [id, other] : cameras_) {
        // If one of our own feeds holds the lease, the message names that camera instead of
        // blaming another application.
        if (other.feed && id != deviceId) {
            holder = "by this bridge for camera " + id + " (the device helper serves one camera at a time); stop " +
                     id + "'s viewers first";
        }
    }
    const std::string message = "camera " + deviceId + ": lease busy: the camera lease is held for " +
                                leaseHolderText(error) + " " + holder +
                                ", and this node is back as soon as the lease is free";
    spdlog::warn("[lease] {}", message);
    camera.node->fail(-EBUSY, message);
    // No back-off: the first tick that finds the lease free publishes the node again, and until
    // then applyDemand() starts nothing.
    camera.wait = Wait::kLeaseFree;
}

void CameraBridge::failNode(Camera& camera, int res, const std::string& message)
{
    spdlog::warn("[start] {}", message);
    if (camera.node) {
        camera.node->fail(res, message);
    }
    // The failed node is kept, so its error stays visible until publish() replaces it at retryAt.
    scheduleRetry(camera, Wait::kRetry);
}

}  // namespace bridge
