// bridge_camera_consumer: a PipeWire camera consumer for the bridge's tests
// and benchmark, on libpipewire alone. It links to one node by name in one
// format and prints a line per frame it dequeues:
//
//   frame seq=S pts=NS bytes=N hash=H at=NS
//
// (seq and pts from the buffer's header, hash FNV-1a 64 of the frame's
// bytes, at the steady clock when the buffer was dequeued), then
// "done frames=N first=NS last=NS" (the first and the last frame's at). It
// ends with status 0 after --frames frames, 2 on --timeout (after "timeout
// frames=N first=NS last=NS"), 3 when the node goes into the error state
// ("node-error error=... detail=..." with the node's error and its
// orvel.camera.error property), 4 when the node goes away ("node-removed").
//
//   bridge_camera_consumer --target NODE_NAME --format bgr|mjpeg --size WxH
//       [--frames N] [--timeout S] [--hold-after K] [--quiet 1]
//
// --hold-after K keeps every buffer from the K-th frame on (never gives one
// back), as a consumer that stopped reading does. --quiet 1 prints no frame
// lines (the benchmark's rate runs).

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <pipewire/pipewire.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The values hold for flags left out. A negative holdAfter means no buffer is kept; an empty
// target has no default and makes parse() fail.
struct Options {
    std::string target;
    bool mjpeg = false;
    std::uint32_t width = 640;
    std::uint32_t height = 480;
    long frames = 30;
    double timeout = 20;
    long holdAfter = -1;
    bool quiet = false;
};

// State shared by main() and every callback, which get it as their data pointer. The callbacks run
// on the main loop's thread, so nothing here is locked. main() creates the PipeWire objects except
// node and nodeInfo, which the registry and node callbacks fill in, and it destroys them all after
// the loop ends.
struct Consumer {
    Options options;
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_proxy* node = nullptr;
    spa_hook nodeListener{};
    // Stays invalid until onGlobal() finds the target, so removals of other objects before that do
    // not match in onGlobalRemove().
    std::uint32_t nodeId = SPA_ID_INVALID;
    pw_node_info* nodeInfo = nullptr;  // merged from the node's info events
    spa_source* errorTimer = nullptr;
    // Set at the first error state and never cleared, so errorTimer is armed only once.
    bool nodeFailed = false;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    long frames = 0;
    long held = 0;
    std::int64_t firstAt = 0;  // steady clock at the first and the latest frame
    std::int64_t lastAt = 0;
    int status = 2;
};

// A monotonic clock, so a change of the wall clock during a run cannot distort the intervals
// between frames.
std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each byte is XORed in first and the product then wraps modulo 2^64, which is the order that
// makes it FNV-1a. With size 0 the data is not read and the starting value comes back.
std::uint64_t fnv1a64(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 1099511628211ull;
    }
    return hash;
}

// Only asks the loop to quit: the calling callback still runs to its end, and main() then goes on
// after pw_main_loop_run() and returns the status stored here.
void finish(Consumer& c, int status)
{
    c.status = status;
    pw_main_loop_quit(c.loop);
}

void onProcess(void* data)
{
    auto& c = *static_cast<Consumer*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(c.stream);
    if (buffer == nullptr) {
        return;
    }
    // Taken before hashing and printing, so their cost does not count in this frame's time.
    const std::int64_t at = steadyNs();
    spa_buffer* b = buffer->buffer;
    const spa_data& d = b->datas[0];
    std::uint64_t seq = 0;
    // A buffer without header metadata is printed as seq=0 pts=-1.
    std::int64_t pts = -1;
    if (auto* h =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
        seq = h->seq;
        pts = h->pts;
    }
    // The offset is clamped first, so that maxsize - offset cannot wrap below zero. With maxsize
    // 1000, offset 200 and size 900 give 800 bytes; offset 1200 becomes 1000 and leaves 0 bytes.
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const auto* bytes = static_cast<const std::uint8_t*>(d.data) + offset;
    ++c.frames;
    // 0 stands for no frame yet, so firstAt is set by the first frame and then kept.
    c.firstAt = c.firstAt == 0 ? at : c.firstAt;
    c.lastAt = at;
    if (!c.options.quiet) {
        std::printf("frame seq=%" PRIu64 " pts=%" PRId64 " bytes=%u hash=%016" PRIx64 " at=%" PRId64 "\n", seq, pts,
                    size, d.data != nullptr ? fnv1a64(bytes, size) : 0, at);
        // Standard output is fully buffered when it is a pipe; the flush lets a reading test see
        // each line at once.
        std::fflush(stdout);
    }
    // The K-th frame itself is kept: with K = 3, frames 1 and 2 go back and 3 onwards stay. Kept
    // frames still count towards --frames. Once all of the stream's buffers are kept no more
    // frames can come, and if --frames is not reached by then the run ends another way, such as by
    // timeout.
    if (c.options.holdAfter >= 0 && c.frames >= c.options.holdAfter) {
        // Kept for good: the producer sees this buffer as busy.
        if (++c.held == 1) {
            std::printf("holding\n");
            std::fflush(stdout);
        }
    } else {
        // Comes after the hash, because the producer may overwrite the bytes as soon as it has the
        // buffer again.
        pw_stream_queue_buffer(c.stream, buffer);
    }
    if (c.frames >= c.options.frames) {
        std::printf("done frames=%ld first=%" PRId64 " last=%" PRId64 "\n", c.frames, c.firstAt, c.lastAt);
        std::fflush(stdout);
        finish(c, 0);
    }
}

// Only logs, to standard error, so standard output keeps to the lines that tests parse. A stream
// error does not end the run here; that is left to the frame count, the node's events or the
// timeout.
void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
{
    std::fprintf(stderr, "consumer: stream %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "",
                 error ? error : "");
}

// Asks for the buffers' header (sequence number, presentation time), as
// real consumers do.
void onParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    auto& c = *static_cast<Consumer*>(data);
    // A null param means the format was cleared; metadata is asked for only once a format is set.
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    std::uint8_t storage[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    // Without this request the buffers may carry no header, and onProcess() would fall back to its
    // seq and pts defaults.
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))))};
    pw_stream_update_params(c.stream, params, 1);
}

// Reached from onNodeInfo() as soon as the detail is known, or from onErrorTimer() when it did not
// come in time. Both run after nodeInfo has been merged, so it is set here. A missing error or
// detail prints as an empty string.
void reportNodeError(Consumer& c)
{
    const pw_node_info* info = c.nodeInfo;
    const char* detail = info->props ? spa_dict_lookup(info->props, "orvel.camera.error") : nullptr;
    std::printf("node-error error=%s detail=%s\n", info->error ? info->error : "", detail ? detail : "");
    std::fflush(stdout);
    finish(c, 3);
}

void onErrorTimer(void* data, uint64_t)
{
    reportNodeError(*static_cast<Consumer*>(data));
}

// A node in error: reported with its error property, which may come in an
// info event of its own (waited for up to a second).
void onNodeInfo(void* data, const pw_node_info* info)
{
    auto& c = *static_cast<Consumer*>(data);
    // An info event carries only what changed, so the events are merged: the error state and the
    // property can then be seen together even when they arrive apart.
    c.nodeInfo = pw_node_info_merge(c.nodeInfo, info, c.nodeInfo == nullptr);
    // Starts the wait once; further events in the error state do not extend it. If the property
    // comes 0.2 s after the error, the report goes out then; if it never comes, the timer reports
    // after 1 s with an empty detail.
    if (c.nodeInfo->state == PW_NODE_STATE_ERROR && !c.nodeFailed) {
        c.nodeFailed = true;
        timespec wait{1, 0};
        pw_loop_update_timer(pw_main_loop_get_loop(c.loop), c.errorTimer, &wait, nullptr, false);
    }
    // Also tested in the event that brought the error, so a property already known is reported
    // without waiting. The property alone, without an error state, reports nothing.
    if (c.nodeFailed && c.nodeInfo->props != nullptr &&
        spa_dict_lookup(c.nodeInfo->props, "orvel.camera.error") != nullptr) {
        reportNodeError(c);
    }
}

// The registry announces existing objects as well as new ones, so the target may appear before or
// after this program starts. The first node with the name is taken, and later ones are ignored
// because c.node is set.
void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
{
    auto& c = *static_cast<Consumer*>(data);
    if (c.node != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) {
        return;
    }
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (name == nullptr || c.options.target != name) {
        return;
    }
    c.nodeId = id;
    // The registry gives only an id and some properties; state and error come as info events,
    // which need a bound proxy.
    c.node = static_cast<pw_proxy*>(pw_registry_bind(c.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    // Static because the listener keeps a pointer to this table, which must outlive the call.
    static pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = &onNodeInfo;
        return e;
    }();
    pw_proxy_add_object_listener(c.node, &c.nodeListener, &events, &c);
}

void onGlobalRemove(void* data, uint32_t id)
{
    auto& c = *static_cast<Consumer*>(data);
    if (id == c.nodeId) {
        std::printf("node-removed\n");
        std::fflush(stdout);
        finish(c, 4);
    }
}

// The limit covers the whole run, not the gap between frames. When no frame came, first and last
// are both 0.
void onTimeout(void* data, uint64_t)
{
    auto& c = *static_cast<Consumer*>(data);
    std::printf("timeout frames=%ld first=%" PRId64 " last=%" PRId64 "\n", c.frames, c.firstAt, c.lastAt);
    std::fflush(stdout);
    finish(c, 2);
}

// Arguments are read as key and value pairs. The program's name makes argc odd when every key has
// a value: "--target cam" gives 3, while a lone "--quiet" after it gives 4, which the last line
// rejects because the loop never looks at it.
bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--target") {
            o.target = value;
        } else if (key == "--format") {
            // Any word other than mjpeg selects BGR.
            o.mjpeg = std::strcmp(value, "mjpeg") == 0;
        } else if (key == "--size") {
            // Both numbers must be read: "640x" yields one and is refused.
            if (std::sscanf(value, "%ux%u", &o.width, &o.height) != 2) {
                return false;
            }
        } else if (key == "--frames") {
            o.frames = std::atol(value);
        } else if (key == "--timeout") {
            o.timeout = std::atof(value);
        } else if (key == "--hold-after") {
            o.holdAfter = std::atol(value);
        } else if (key == "--quiet") {
            o.quiet = std::strcmp(value, "1") == 0;
        } else {
            return false;
        }
    }
    return !o.target.empty() && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Consumer c;
    if (!parse(argc, argv, c.options)) {
        std::fprintf(stderr, "usage: bridge_camera_consumer --target NODE --format bgr|mjpeg --size WxH [--frames N] "
                             "[--timeout S] [--hold-after K] [--quiet 1]\n");
        // 64 for wrong usage and 65 for a failed setup stay apart from the statuses of a run that
        // started.
        return 64;
    }
    pw_init(&argc, &argv);
    c.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(c.loop);
    c.context = pw_context_new(loop, nullptr, 0);
    c.core = pw_context_connect(c.context, nullptr, 0);
    if (c.core == nullptr) {
        std::fprintf(stderr, "consumer: cannot connect to PipeWire\n");
        return 65;
    }
    c.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
    static pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &onGlobal;
        e.global_remove = &onGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(c.registry, &c.registryListener, &registryEvents, &c);

    c.stream =
        pw_stream_new(c.core, "bridge-test-consumer",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                        "Camera", PW_KEY_TARGET_OBJECT, c.options.target.c_str(), nullptr));
    static pw_stream_events streamEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &onProcess;
        e.state_changed = &onStateChanged;
        e.param_changed = &onParamChanged;
        return e;
    }();
    pw_stream_add_listener(c.stream, &c.streamListener, &streamEvents, &c);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_rectangle size{c.options.width, c.options.height};
    // One exact format and size is offered, not a range, so a node that cannot deliver it does not
    // negotiate and no frames arrive. The frame rate is left open.
    const spa_pod* params[1];
    if (c.options.mjpeg) {
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
    } else {
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGR), SPA_FORMAT_VIDEO_size,
            SPA_POD_Rectangle(&size)));
    }
    // AUTOCONNECT leaves the linking to the session manager, which follows the target property.
    // MAP_BUFFERS makes the frame memory readable through datas[0].data. Real-time processing is
    // not requested, so onProcess() runs on the main loop, where hashing and printing do not hold
    // up a real-time thread.
    const int res = pw_stream_connect(
        c.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (res < 0) {
        std::fprintf(stderr, "consumer: cannot connect the stream: %s\n", spa_strerror(res));
        return 65;
    }
    // Created after the listeners but before the loop runs; node events are dispatched only by the
    // running loop, so onNodeInfo() finds this timer in place.
    c.errorTimer = pw_loop_add_timer(loop, &onErrorTimer, &c);
    spa_source* timer = pw_loop_add_timer(loop, &onTimeout, &c);
    const auto seconds = static_cast<time_t>(c.options.timeout);
    // Splits the fractional seconds: 2.5 becomes 2 s and 500000000 ns.
    timespec timeout{seconds, static_cast<long>((c.options.timeout - static_cast<double>(seconds)) * 1e9)};
    pw_loop_update_timer(loop, timer, &timeout, nullptr, false);

    pw_main_loop_run(c.loop);

    // Users go before what they use: the stream and proxies before the core, the core before its
    // context, and the context before the loop.
    pw_stream_destroy(c.stream);
    if (c.node != nullptr) {
        pw_proxy_destroy(c.node);
    }
    if (c.nodeInfo != nullptr) {
        pw_node_info_free(c.nodeInfo);
    }
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.registry));
    pw_core_disconnect(c.core);
    pw_context_destroy(c.context);
    pw_main_loop_destroy(c.loop);
    pw_deinit();
    return c.status;
}
