#pragma once
// Snapshots of a stream's frame as PNG files (libpng): a decoded frame's BGR
// pixels as they are, a native frame's JPEG decoded by TurboJPEG first (to
// BGR, as the daemon decodes, so both kinds give the same picture); or as
// JPEG files.

#include <string>

#include "orvel/frame_stream.h"

namespace devicectl {

// Writes `frame` to `path` as an 8-bit RGB PNG. Throws std::runtime_error
// naming the file and the cause.
void writePngSnapshot(const orvel::Frame& frame, const std::string& path);

// The picture file a snapshot name asks for, by its extension (any case).
enum class SnapshotKind { kPng, kJpeg };
// Throws UsageError for a name that is neither .png nor .jpg/.jpeg.
SnapshotKind snapshotKindOf(const std::string& path);
// Writes `frame` as the kind its name asks for: a PNG as above, or a JPEG:
// a native frame's JPEG exactly as the camera sent it, a decoded frame's
// pixels compressed by TurboJPEG (quality 95, no chroma subsampling).
// Throws std::runtime_error naming the file and the cause.
void writeSnapshot(const orvel::Frame& frame, const std::string& path);

}  // namespace devicectl
