#pragma once
// CameraNode: one camera's PipeWire node, a Video/Source that drives its own
// graph (one graph cycle per camera frame) and allocates its own buffers
// (memfd, mapped once, shared with every consumer).
//
// Sharing: every consumer of the node is a follower in the node's graph and
// gets the same buffer each cycle, so one stream from the daemon serves any
// number of viewers. The first consumer's negotiation fixes the node's
// format; later consumers link only in that format (as with any camera
// node), and the format is free again once no consumer is left.
//
// A buffer that a consumer still holds (PipeWire counts that on the buffer)
// is never written: deliver() takes another or drops the frame. Nothing in
// deliver() waits for a consumer.
//
// Threads:
// - Construct and destroy on any thread but the PipeWire thread (both take
//   the loop lock). Whoever delivers must have stopped before the
//   destructor runs.
// - `demandChanged` runs on the PipeWire thread with the loop lock held,
//   whenever the node starts or stops running or its format changes; it
//   must not block (post the news elsewhere).
// - deliver() on one thread at a time (the camera's frame thread); fail()
//   and the accessors on any thread but the PipeWire thread. Each takes the
//   loop lock; deliver() holds it for one frame's copy.

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame_sink.h"
#include "node_identity.h"
#include "pipewire_session.h"
#include "video_mode.h"

namespace bridge {

// What the node's consumers ask for.
struct NodeDemand {
    bool running = false;  // at least one consumer runs the node, in `mode`
    std::optional<VideoMode> mode;

    bool operator==(const NodeDemand&) const = default;
};

class CameraNode : public FrameSink {
public:
    using DemandChanged = std::function<void(const NodeDemand&)>;

    // Publishes the node with `modes` as its formats. Throws
    // std::runtime_error when PipeWire refuses the stream.
    CameraNode(PipeWireSession& session, const NodeIdentity& identity, const std::vector<VideoMode>& modes,
               DemandChanged demandChanged);
    // Withdraws the node: its consumers' links go.
    ~CameraNode() override;

    CameraNode(const CameraNode&) = delete;
    CameraNode& operator=(const CameraNode&) = delete;

    Delivery deliver(const FrameView& frame, const std::function<void()>& copied) override;

    // Puts the node into PipeWire's error state ("error changing node
    // state: " and the text of `res`, a negative errno) with `message` in the
    // node's property "orvel.camera.error" and in PipeWire's log. Consumers
    // linked to it get no more frames. A node in error is not started again:
    // its owner makes a new one.
    void fail(int res, const std::string& message);

    // PipeWire's id of the node (SPA_ID_INVALID until the server has it).
    std::uint32_t nodeId() const;
    const std::string& name() const { return name_; }

    // The error property's key.
    static constexpr const char* kErrorProperty = "orvel.camera.error";

private:
    struct Buffer;

    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onAddBuffer(void* data, pw_buffer* buffer);
    static void onRemoveBuffer(void* data, pw_buffer* buffer);

    // PipeWire thread.
    void formatChanged(const spa_pod* param);
    void reportDemand();
    // deliver()'s steps, loop lock held.
    pw_buffer* dequeueFreeBuffer();
    bool fits(const FrameView& frame) const;

    PipeWireSession& session_;
    const std::string name_;
    const std::vector<VideoMode> modes_;
    const DemandChanged demandChanged_;
    pw_stream_events events_{};
    spa_hook listener_{};
    pw_stream* stream_ = nullptr;

    // Loop lock held (the PipeWire thread's callbacks, deliver()):
    bool streaming_ = false;
    std::optional<VideoMode> format_;
    int buffers_ = 0;
    NodeDemand reported_;
    bool closing_ = false;  // the destructor runs: no more demand reports
};

}  // namespace bridge
