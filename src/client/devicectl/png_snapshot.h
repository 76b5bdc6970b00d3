#pragma once
// Snapshots of a stream's frame as PNG files (libpng): a decoded frame's BGR
// pixels as they are, a native frame's JPEG decoded by TurboJPEG first (to
// BGR, as the daemon decodes, so both kinds give the same picture).

#include <string>

#include "orvel/frame_stream.h"

namespace devicectl {

// Writes `frame` to `path` as an 8-bit RGB PNG. Throws std::runtime_error
// naming the file and the cause.
void writePngSnapshot(const orvel::Frame& frame, const std::string& path);

}  // namespace devicectl
