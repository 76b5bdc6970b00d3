#pragma once
// CameraBridge: the daemon's cameras as PipeWire cameras. It decides, the
// parts do: CameraNode is one camera's node, FrameFeed one camera stream
// from the daemon, the client library the daemon's calls.
//
// What it does:
// - Every attached camera gets one node once its formats are known (the
//   daemon lists a camera's sizes only while it is open: the bridge opens it
//   for that, then closes it again). Cameras that arrive or leave make their
//   node appear or go (the daemon's hot-plug notices; a removal counts once
//   the daemon has confirmed it, after its removal debounce).
// - A node is idle until a consumer runs it; only then does the bridge open
//   the camera (which takes the daemon's lease) and start the stream in the
//   negotiated mode, and when the last consumer stops it stops the stream
//   and closes the camera (which frees the lease) at once.
// - A lease held elsewhere: the node goes into the error state naming the
//   holder, and once the lease is free again the bridge publishes the node
//   anew (a new start works). A camera gone mid-stream: the node's stream
//   ends in the error state (no frozen picture), and the node goes with the
//   camera (the failed node stays until the next tick, so that its consumers
//   see the error first) or comes back fresh if the camera is still there.
// - tick(), once a second: the daemon's lease, for the waits above and to
//   see the daemon come back. The daemon sends hot-plug notices to one
//   client only, the one that last streamed or asked for its messages; after
//   another application has held the lease the bridge asks for them again
//   (once that application let the camera go, so that its messages stay its
//   own while it streams) and compares its nodes with the daemon's list.
//
// Threads and locks:
// - The control thread (the one that runs `loop`) makes every decision and
//   every call to the daemon (they block); start(), tick() and the
//   destructor run there. Nothing else touches the cameras.
// - The PipeWire thread reports a node's demand; the bus thread reports
//   hot-plug notices: both only post to the control thread.
// - The bus thread hands frame notices to the streaming camera's feed under
//   feedsMutex_ (a leaf but for the feed's own clock lock, taken inside it).
// - The client, the session and the loop must outlive the bridge; the
//   client's listener must be set to the bridge only after construction and
//   cleared before destruction.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_node.h"
#include "frame_feed.h"
#include "orvel/device_helper_client.h"
#include "pipewire_session.h"
#include "platform/event_loop.h"
#include "video_mode.h"

namespace bridge {

class CameraBridge : public orvel::DeviceHelperListener {
public:
    CameraBridge(ov::platform::EventLoop& loop, orvel::DeviceHelperClient& client, PipeWireSession& pipewire);
    // Stops every stream, closes the cameras and withdraws the nodes.
    ~CameraBridge() override;

    CameraBridge(const CameraBridge&) = delete;
    CameraBridge& operator=(const CameraBridge&) = delete;

    // Control thread. The first contact with the daemon and the first
    // nodes. A daemon that does not answer yet is waited for (tick()).
    void start();
    // Control thread, about once a second.
    void tick();
    // Control thread: the daemon's bus name lost (false) or got (true) an
    // owner. A new daemon knows nothing of this bridge: it is asked for its
    // messages again and its cameras are compared with the nodes.
    void daemonChanged(bool running);

    // Set when the daemon refuses this program: nothing can work, the
    // bridge has stopped the loop. Control thread.
    bool refused() const { return refused_; }

    // Bus thread.
    void onDeviceHotplug(const orvel::HotplugEvent& event) override;
    void onFrameReceived(const orvel::FrameNotice& notice) override;

private:
    using Clock = std::chrono::steady_clock;

    // What a camera waits for before its node can be (re)published.
    enum class Wait {
        kNone,  // published, or nothing to publish
        kProbe,  // its formats are not known yet (the lease was busy, or the open failed)
        kLeaseFree,  // its node reported a busy lease
        kRetry,  // its node failed; made again at retryAt
    };

    struct Camera {
        orvel::DeviceInfo info;
        std::vector<VideoMode> modes;  // empty until probed
        std::unique_ptr<CameraNode> node;
        std::uint64_t generation = 0;  // of `node`: demand of an older node is ignored
        NodeDemand demand;
        std::unique_ptr<FrameFeed> feed;
        std::string openedId;  // the daemon's id while this bridge has the camera open
        Wait wait = Wait::kProbe;
        Clock::time_point retryAt;
        int failures = 0;  // in a row, for the retry's back-off
        // The camera left while streaming: its failed node stays until the
        // tick after goneAt, so that its consumers see the error.
        bool gone = false;
        Clock::time_point goneAt;
    };

    // Steps of the control thread.
    void claimMessages();
    void reconcile();
    void serviceWaits(bool leaseFree);
    void probe(Camera& camera);
    void publish(Camera& camera);
    void withdraw(const std::string& deviceId, const std::string& why);
    void removeGoneCameras();
    void onDemand(const std::string& deviceId, std::uint64_t generation, const NodeDemand& demand);
    void applyDemand(Camera& camera);
    void startFeed(Camera& camera);
    void stopFeed(Camera& camera, const std::string& why);
    void onFeedEnded(const std::string& deviceId, std::uint64_t generation);
    void closeIfOpen(Camera& camera);
    void reportBusyLease(Camera& camera, const orvel::DeviceHelperError& error);
    void failNode(Camera& camera, int res, const std::string& message);
    void scheduleRetry(Camera& camera, Wait wait);
    // A call failed: true when the bridge may go on (the failure is logged
    // once); a program the daemon refuses stops the loop.
    bool daemonTrouble(const orvel::DeviceHelperError& error, const std::string& doing);
    bool anyFeed() const;

    ov::platform::EventLoop& loop_;
    orvel::DeviceHelperClient& client_;
    PipeWireSession& pipewire_;

    // Control thread only.
    std::map<std::string, Camera> cameras_;  // by device id
    std::uint64_t nextGeneration_ = 1;
    bool daemonDown_ = false;  // the last call found no daemon
    bool messagesElsewhere_ = false;  // another application may have taken the daemon's messages
    bool refused_ = false;

    std::mutex feedsMutex_;  // guards feeds_; taken by the bus thread for each notice
    std::map<std::string, FrameFeed*> feeds_;  // the running feeds, by device id
};

}  // namespace bridge
