#pragma once
// How a stream of stream or view ended, as both report it: the summary's
// "ended" value, the clause the human summary adds, and the error line (and
// status 1) of a stream that ended by itself.

#include <string>

#include "orvel/frame_stream.h"

namespace devicectl {

struct StreamEnd {
    const char* ended = "stopped";  // "stopped", "camera gone" or "daemon gone"
    const char* summaryClause = "";  // "" or "; the camera went away", ...
    std::string error;  // empty when the stream was stopped
};

// `doing` names what the command did with the stream ("streaming", "viewing").
StreamEnd streamEnd(orvel::FrameStream::State state, const std::string& deviceId, const char* doing);

}  // namespace devicectl
