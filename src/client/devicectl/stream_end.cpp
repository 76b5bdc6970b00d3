/*
 * Maps a stream's state to the wording of the summary and the error line; only the two states in
 * which the stream was lost produce an error text.
 */
#include "stream_end.h"

namespace devicectl {

StreamEnd streamEnd(orvel::FrameStream::State state, const std::string& deviceId, const char* doing)
{
    switch (state) {
    case orvel::FrameStream::State::kCameraGone:
        return {"camera gone", "; the camera went away",
                "camera gone: " + deviceId + " left or was closed while " + doing};
    case orvel::FrameStream::State::kDaemonGone:
        return {"daemon gone", "; the daemon went away",
                "daemon gone: the daemon went away while " + std::string(doing) + " " + deviceId +
                    " (it may have crashed or been restarted): see its log, then try again"};
    // Both fall through to a default StreamEnd, whose empty `error` makes runView return 0.
    case orvel::FrameStream::State::kStreaming:
    case orvel::FrameStream::State::kClosed:
        break;
    }
    return {};
}

}  // namespace devicectl
