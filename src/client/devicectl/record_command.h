#pragma once
// The record subcommand: a camera's frames to a file or a pipe. To a file,
// the camera's own MJPEG frames one after another (a stream ffmpeg and
// ffplay read with -f mjpeg); to standard output ("-"), the decoded BGR
// frames back to back, for a player or another program reading raw video.

#include <string>
#include <vector>

#include "commands.h"

namespace devicectl {

extern const char* const kRecordHelp;

int runRecord(const Context& ctx, const std::vector<std::string>& words);

}  // namespace devicectl
