#pragma once
// What a camera's PipeWire node offers and what a consumer chose: a frame
// size, a rate and one of two kinds of frames.
//
// - BGR: the daemon's decode of the camera's JPEG frames, rows of width * 3
//   bytes, top row first, each pixel the bytes blue, green, red. In
//   PipeWire's names that is SPA_VIDEO_FORMAT_BGR (GStreamer's "BGR"),
//   packed 24 bits, no padding between rows.
// - MJPEG: the camera's own JPEG frames exactly as they arrived
//   (SPA_MEDIA_SUBTYPE_mjpg, GStreamer's image/jpeg), no decode.
//
// Both come from the camera's MJPEG format: the daemon decodes JPEG only,
// so a size that only the camera's YUYV format lists is not offered.
//
// The functions here are plain values and SPA pods: no PipeWire connection,
// any thread.

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/device_helper_client.h"

namespace bridge {

enum class FrameKind { kBgr, kMjpeg };

struct VideoMode {
    FrameKind kind = FrameKind::kBgr;
    int width = 0;
    int height = 0;
    // Frames per second the camera lists for the size; 0 when it lists a
    // range instead (offered as a variable rate).
    int fps = 0;

    bool operator==(const VideoMode&) const = default;
};

// "640x480 BGR at 30 fps".
std::string describe(const VideoMode& mode);

// The largest picture a node offers: the daemon refuses frame slots over
// 256 MiB, and a camera that lists a larger size gets no such mode.
inline constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{256} << 20;

// The modes of a camera's node, from the daemon's resolution list: every
// size of the camera's MJPEG format with a picture of at most
// kMaxFrameBytes, first all as BGR, then all as MJPEG, each in the camera's
// order, duplicates left out.
std::vector<VideoMode> offeredModes(const std::vector<orvel::Resolution>& resolutions);

// One EnumFormat object per mode, built into `builder` (which must stay
// alive while the pods are used). Pods that do not fit the builder's
// buffer are left out.
std::vector<const spa_pod*> buildEnumFormats(const std::vector<VideoMode>& modes, spa_pod_builder& builder);

// The mode a Format param describes; nothing for a format this bridge
// never offers (another media type or subtype, another raw format, no size).
std::optional<VideoMode> parseFormat(const spa_pod* format);

// Bytes of one frame buffer for the mode (the largest frame it may carry:
// the daemon's slot holds no larger JPEG either) and its row stride (0 for
// MJPEG).
std::uint32_t frameBufferBytes(const VideoMode& mode);
std::uint32_t frameStride(const VideoMode& mode);

// The daemon's stream for a mode: the camera's MJPEG, decoded to BGR or
// handed over as it came. A mode without a rate asks for 30 fps (the daemon
// streams at the camera's own rate for the size either way).
orvel::StreamOptions streamOptionsFor(const VideoMode& mode);

}  // namespace bridge
