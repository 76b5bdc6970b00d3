/*
 * Translates between three descriptions of a camera picture: the daemon's resolution list,
 * PipeWire's SPA format pods and the daemon's stream options, with VideoMode as the value in the
 * middle. offeredModes filters the daemon's list, buildEnumFormats turns the result into pods to
 * announce, and parseFormat reads a chosen pod back into a mode, from which buffer size, stride
 * and stream options follow. No state is kept between calls; the pods live in the buffer of the
 * caller's builder.
 */
#include "video_mode.h"

#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>

namespace bridge {
namespace {

constexpr int kDefaultStreamFps = 30;

// Both factors are widened before multiplying: 65535 x 65535 x 3 is about 12.9 billion, too much
// for 32 bits. A negative int would turn into a huge factor, so offeredModes tests the signs
// first.
std::uint64_t bgrBytes(int width, int height)
{
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3;
}

const spa_pod* buildOne(const VideoMode& mode, spa_pod_builder& builder)
{
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    if (mode.kind == FrameKind::kBgr) {
        spa_pod_builder_add(&builder, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                            SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGR), 0);
    } else {
        spa_pod_builder_add(&builder, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), 0);
    }
    const spa_rectangle size{static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height)};
    // A rate of 0/1 is how SPA writes a variable rate, which is what a mode with fps 0 becomes.
    // The max keeps a negative rate from wrapping to a huge unsigned one.
    const spa_fraction rate{static_cast<std::uint32_t>(std::max(mode.fps, 0)), 1};
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_Fraction(&rate), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

}  // namespace

std::string describe(const VideoMode& mode)
{
    std::string text = std::to_string(mode.width) + "x" + std::to_string(mode.height) +
                       (mode.kind == FrameKind::kBgr ? " BGR" : " MJPEG");
    return mode.fps > 0 ? text + " at " + std::to_string(mode.fps) + " fps" : text + " at the camera's rate";
}

std::vector<VideoMode> offeredModes(const std::vector<orvel::Resolution>& resolutions)
{
    std::vector<VideoMode> sizes;
    for (const orvel::Resolution& r : resolutions) {
        if (r.format != orvel::kFormatMjpeg || r.width <= 0 || r.height <= 0 ||
            bgrBytes(r.width, r.height) > kMaxFrameBytes) {
            continue;
        }
        const VideoMode mode{FrameKind::kBgr, r.width, r.height, std::max(r.fps, 0)};
        // The comparison covers the rate too, so one size listed at 30 and at 60 fps stays as two
        // modes.
        if (std::find(sizes.begin(), sizes.end(), mode) == sizes.end()) {
            sizes.push_back(mode);
        }
    }
    std::vector<VideoMode> modes = sizes;
    for (VideoMode mode : sizes) {
        mode.kind = FrameKind::kMjpeg;
        modes.push_back(mode);
    }
    return modes;
}

std::vector<const spa_pod*> buildEnumFormats(const std::vector<VideoMode>& modes, spa_pod_builder& builder)
{
    std::vector<const spa_pod*> pods;
    for (const VideoMode& mode : modes) {
        // A builder that ran out of room returns no pod; the formats built
        // before stay valid.
        if (const spa_pod* pod = buildOne(mode, builder); pod != nullptr) {
            pods.push_back(pod);
        }
    }
    return pods;
}

std::optional<VideoMode> parseFormat(const spa_pod* format)
{
    if (format == nullptr) {
        return std::nullopt;
    }
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) {
        return std::nullopt;
    }
    VideoMode mode;
    spa_rectangle size{};
    spa_fraction rate{};
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(format, &info) < 0 || info.format != SPA_VIDEO_FORMAT_BGR) {
            return std::nullopt;
        }
        mode.kind = FrameKind::kBgr;
        size = info.size;
        rate = info.framerate;
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        spa_video_info_mjpg info{};
        if (spa_format_video_mjpg_parse(format, &info) < 0) {
            return std::nullopt;
        }
        mode.kind = FrameKind::kMjpeg;
        size = info.size;
        rate = info.framerate;
    } else {
        return std::nullopt;
    }
    // The upper bound keeps the casts to int below in range and rejects sizes no JPEG header can
    // express.
    if (size.width == 0 || size.height == 0 || size.width > 65535 || size.height > 65535) {
        return std::nullopt;
    }
    mode.width = static_cast<int>(size.width);
    mode.height = static_cast<int>(size.height);
    // Whole rates up to 1000 are kept: 30/1 gives 30. A fraction such as 30000/1001, or 0/1, gives
    // 0, which stands for the camera's own rate.
    mode.fps = rate.denom == 1 && rate.num <= 1000 ? static_cast<int>(rate.num) : 0;
    return mode;
}

std::uint32_t frameBufferBytes(const VideoMode& mode)
{
    // The cap comes before the narrowing: parseFormat accepts sizes whose picture exceeds
    // kMaxFrameBytes, and 268435456 still fits 32 bits. 640x480 needs 921600 bytes, for MJPEG as
    // well.
    return static_cast<std::uint32_t>(std::min(bgrBytes(mode.width, mode.height), kMaxFrameBytes));
}

std::uint32_t frameStride(const VideoMode& mode)
{
    return mode.kind == FrameKind::kBgr ? static_cast<std::uint32_t>(mode.width) * 3 : 0;
}

orvel::StreamOptions streamOptionsFor(const VideoMode& mode)
{
    orvel::StreamOptions options;
    options.width = mode.width;
    options.height = mode.height;
    options.fps = mode.fps > 0 ? mode.fps : kDefaultStreamFps;
    options.format = orvel::kFormatMjpeg;
    options.nativeMjpeg = mode.kind == FrameKind::kMjpeg;
    return options;
}

}  // namespace bridge
