#include "camera_node.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/param.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace bridge {
namespace {

// Buffers per node: a few for every consumer to hold one while the next is
// written, and no more (at 1080p each is a 6 MB picture).
constexpr int kDefaultBuffers = 4;
constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 8;

}  // namespace

// One buffer's memory: a sealed memfd, mapped for the node's writes. Made in
// onAddBuffer, kept in pw_buffer::user_data, gone in onRemoveBuffer.
struct CameraNode::Buffer {
    ov::platform::UniqueFd fd;
    void* data = MAP_FAILED;
    std::size_t size = 0;

    ~Buffer()
    {
        if (data != MAP_FAILED) {
            munmap(data, size);
        }
    }
};

CameraNode::CameraNode(PipeWireSession& session, const NodeIdentity& identity, const std::vector<VideoMode>& modes,
                       DemandChanged demandChanged)
    : session_(session), name_(identity.name), modes_(modes), demandChanged_(std::move(demandChanged))
{
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.state_changed = &CameraNode::onStateChanged;
    events_.param_changed = &CameraNode::onParamChanged;
    events_.add_buffer = &CameraNode::onAddBuffer;
    events_.remove_buffer = &CameraNode::onRemoveBuffer;

    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_TYPE, "Video",
        PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, identity.name.c_str(), PW_KEY_NODE_DESCRIPTION,
        identity.description.c_str(), PW_KEY_NODE_NICK, identity.nick.c_str(), PW_KEY_MEDIA_NAME,
        identity.description.c_str(), "orvel.device.id", identity.deviceId.c_str(), nullptr);

    std::vector<std::uint8_t> podBuffer(1024 + 256 * modes_.size());
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer.data(), static_cast<std::uint32_t>(podBuffer.size()));
    std::vector<const spa_pod*> formats = buildEnumFormats(modes_, builder);

    PipeWireSession::Lock lock(session_);
    stream_ = pw_stream_new(session_.core(), identity.description.c_str(), props);
    if (stream_ == nullptr) {
        throw std::runtime_error(std::string("PipeWire refused the camera's node: ") + std::strerror(errno));
    }
    pw_stream_add_listener(stream_, &listener_, &events_, this);
    const int res =
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS),
                          formats.data(), static_cast<std::uint32_t>(formats.size()));
    if (res < 0) {
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        throw std::runtime_error(std::string("PipeWire refused the camera's node: ") + spa_strerror(res));
    }
}

CameraNode::~CameraNode()
{
    PipeWireSession::Lock lock(session_);
    // Disconnected with the listener still on: the stream gives its buffers
    // back through onRemoveBuffer, which frees their memory. Its last state
    // changes are no demand any more.
    closing_ = true;
    pw_stream_disconnect(stream_);
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
}

std::uint32_t CameraNode::nodeId() const
{
    PipeWireSession::Lock lock(session_);
    return pw_stream_get_node_id(stream_);
}

void CameraNode::fail(int res, const std::string& message)
{
    PipeWireSession::Lock lock(session_);
    const spa_dict_item item = SPA_DICT_ITEM_INIT(kErrorProperty, message.c_str());
    const spa_dict dict = SPA_DICT_INIT(&item, 1);
    pw_stream_update_properties(stream_, &dict);
    pw_stream_set_error(stream_, res, "%s", message.c_str());
    // PipeWire shows a client node's error once the node changes state:
    // pausing it makes the error the node's state at once (as for a camera
    // that cannot start), where pw-dump and the consumers' node listeners
    // see it.
    pw_stream_set_active(stream_, false);
}

// ---- PipeWire thread

void CameraNode::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* self = static_cast<CameraNode*>(data);
    self->streaming_ = state == PW_STREAM_STATE_STREAMING;
    self->reportDemand();
}

void CameraNode::onParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    if (id == SPA_PARAM_Format) {
        static_cast<CameraNode*>(data)->formatChanged(param);
    }
}

void CameraNode::formatChanged(const spa_pod* param)
{
    format_.reset();
    if (param != nullptr) {
        const std::optional<VideoMode> mode = parseFormat(param);
        if (mode && std::find(modes_.begin(), modes_.end(), *mode) != modes_.end()) {
            format_ = mode;
        }
    }
    if (format_) {
        std::uint8_t storage[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[2];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(kDefaultBuffers, kMinBuffers, kMaxBuffers), SPA_PARAM_BUFFERS_blocks,
            SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(frameBufferBytes(*format_))),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(frameStride(*format_))), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
        pw_stream_update_params(stream_, params, 2);
    } else if (param != nullptr) {
        // Not one of the formats this node offered: nothing can be streamed.
        pw_stream_set_error(stream_, -EINVAL, "format not offered by this camera");
    }
    reportDemand();
}

void CameraNode::reportDemand()
{
    if (closing_) {
        return;
    }
    NodeDemand demand;
    demand.running = streaming_ && format_.has_value();
    demand.mode = format_;
    if (demand == reported_) {
        return;
    }
    reported_ = demand;
    if (demandChanged_) {
        demandChanged_(demand);
    }
}

void CameraNode::onAddBuffer(void* data, pw_buffer* buffer)
{
    auto* self = static_cast<CameraNode*>(data);
    spa_data& d = buffer->buffer->datas[0];
    if ((d.type & (1u << SPA_DATA_MemFd)) == 0 || !self->format_) {
        return;
    }
    auto memory = std::make_unique<Buffer>();
    memory->size = frameBufferBytes(*self->format_);
    memory->fd.reset(memfd_create("orvel-camera-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory->fd || ftruncate(memory->fd.get(), static_cast<off_t>(memory->size)) < 0) {
        return;
    }
    // The consumers map it too: its size is fixed from now on.
    (void)fcntl(memory->fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    // Populated up front: a fresh mapping's first frame otherwise pays its
    // page faults (about 10 ms for a 1080p picture).
    const int populate = self->format_->kind == FrameKind::kBgr ? MAP_POPULATE : 0;
    memory->data = mmap(nullptr, memory->size, PROT_READ | PROT_WRITE, MAP_SHARED | populate, memory->fd.get(), 0);
    if (memory->data == MAP_FAILED) {
        return;
    }
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = memory->fd.get();
    d.mapoffset = 0;
    d.maxsize = static_cast<std::uint32_t>(memory->size);
    d.data = memory->data;
    buffer->user_data = memory.release();
    ++self->buffers_;
}

void CameraNode::onRemoveBuffer(void* data, pw_buffer* buffer)
{
    auto* self = static_cast<CameraNode*>(data);
    if (buffer->user_data != nullptr) {
        delete static_cast<Buffer*>(buffer->user_data);
        buffer->user_data = nullptr;
        buffer->buffer->datas[0].data = nullptr;
        --self->buffers_;
    }
}

// ---- the frame thread

bool CameraNode::fits(const FrameView& frame) const
{
    if (!format_ || frame.kind != format_->kind || frame.bytes.size() > frameBufferBytes(*format_)) {
        return false;
    }
    if (frame.kind == FrameKind::kBgr) {
        return frame.width == format_->width && frame.height == format_->height &&
               frame.bytes.size() == static_cast<std::size_t>(frameStride(*format_)) * format_->height;
    }
    return true;
}

pw_buffer* CameraNode::dequeueFreeBuffer()
{
    // A buffer a consumer still holds comes back as "busy" and goes to the
    // back of the queue: try each once before giving up.
    for (int attempt = 0; attempt < std::max(buffers_, 1); ++attempt) {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (buffer != nullptr) {
            return buffer;
        }
        if (errno != EBUSY) {
            break;
        }
    }
    return nullptr;
}

Delivery CameraNode::deliver(const FrameView& frame, const std::function<void()>& copied)
{
    PipeWireSession::Lock lock(session_);
    if (!streaming_) {
        return Delivery::kNotStreaming;
    }
    if (!fits(frame)) {
        return Delivery::kMismatch;
    }
    pw_buffer* buffer = dequeueFreeBuffer();
    if (buffer == nullptr) {
        return Delivery::kNoBuffer;
    }
    spa_buffer* spa = buffer->buffer;
    spa_data& d = spa->datas[0];
    if (d.data == nullptr || d.maxsize < frame.bytes.size()) {
        // A buffer without memory (its memfd could not be made): give it
        // back empty.
        d.chunk->size = 0;
        pw_stream_queue_buffer(stream_, buffer);
        return Delivery::kNoBuffer;
    }
    std::memcpy(d.data, frame.bytes.data(), frame.bytes.size());
    if (copied) {
        copied();
    }
    d.chunk->offset = 0;
    d.chunk->size = static_cast<std::uint32_t>(frame.bytes.size());
    d.chunk->stride = static_cast<std::int32_t>(frameStride(*format_));
    d.chunk->flags = SPA_CHUNK_FLAG_NONE;
    if (auto* header =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = frame.ptsNs;
        header->dts_offset = 0;
        header->seq = frame.sequence;
    }
    pw_stream_queue_buffer(stream_, buffer);
    // The node drives its graph: one cycle per frame. Were another driver
    // running the graph, it takes the queued buffer in its next cycle.
    if (pw_stream_is_driving(stream_)) {
        pw_stream_trigger_process(stream_);
    }
    return Delivery::kDelivered;
}

}  // namespace bridge
