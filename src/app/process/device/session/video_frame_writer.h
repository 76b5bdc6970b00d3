#pragma once
// VideoFrameWriter: the video thread's work on one camera frame taken from
// the queue. It reads the JPEG header (a frame whose header cannot be read is
// dropped and the decompressor replaced), sends a still image of the stream
// (wider than the stream, in still-in-stream mode without pairs) to the still
// queue, and decodes the rest straight into the channel's slot as BGR, or
// writes them there as MJPEG records, whichever the stream delivers; a frame
// the slot cannot hold, or that finds the reader still holding the slot, is
// dropped. A decoded frame is announced ("bgr24", no bytes) once the reader
// has it.
//
// It works on the parts of a session's running stream, which it borrows:
// they outlive it. Thread rules: the video thread only, or a caller that owns
// those parts while no video thread runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}
namespace ov::binder {
class FrameChannelWriter;
}

namespace device_helper {

class CameraSessionSink;
class StillQueue;
class StillSettingsSlot;
class TurboJpegDecompressor;
struct StreamOptions;

// Diagnostics inside the frame loop: one frame in 30.
inline constexpr int32_t kLogEvery = 30;

class VideoFrameWriter {
public:
    struct Parts {
        const std::string& deviceId;
        const StreamOptions& options;
        ov::binder::FrameChannelWriter& channel;
        TurboJpegDecompressor& decompressor;
        StillQueue& stills;
        const StillSettingsSlot& stillSettings;
        CameraSessionSink& sink;
    };

    VideoFrameWriter(const Parts& parts, std::shared_ptr<spdlog::logger> logger);

    // One frame as described above. `width` and `height` are the size the
    // camera announced; a still is copied from `jpeg`; `n` is the frame's
    // running count, for the throttled lines.
    void handleVideoFrame(std::span<const uint8_t> jpeg, int width, int height, int64_t timestampMs, bool rawCapture,
                          int32_t n);

private:
    // The two ways a frame reaches the slot.
    void writeDecodedFrame(const uint8_t* jpeg, size_t bytes, int width, int height, int64_t timestampMs, int32_t n);
    void writeNativeFrame(const uint8_t* jpeg, size_t bytes, int width, int height, int64_t timestampMs,
                          bool rawCapture, int32_t n);

    const Parts parts_;
    const std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace device_helper
