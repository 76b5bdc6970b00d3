#pragma once
// The stream settings of stream, record, still and view (--size, --format,
// --fps, --strict) held against what the camera offers, so that the user is
// told what is actually streamed: the daemon streams the camera's MJPEG
// format only (decoded to BGR or as it is), falls back to another size when
// the camera does not list the one asked for, and streams at the rate the
// camera lists first for a size, whatever rate was asked.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel/device_helper_client.h"

namespace devicectl {

class CommandLine;

// The options these settings take, for CommandLine.
const std::set<std::string>& streamSettingOptions();  // --size --format --fps
const std::set<std::string>& streamSettingFlags();  // --strict

// A format by the name resolutions shows ("MJPEG", "YUYV"; any case); the
// format code, or nothing for a name no camera format has.
std::optional<int> formatCodeOf(const std::string& name);
// The name of a format code ("MJPEG", "YUYV"), or the number.
std::string formatName(int code);

class StreamSettings {
public:
    // Reads --size (default 640x480), --format (default MJPEG), --fps and
    // --strict. Throws UsageError for a malformed value or a format name that
    // is none; DeviceHelperError(kInvalidArgument) for a format the daemon
    // does not deliver.
    explicit StreamSettings(const CommandLine& line);

    const orvel::StreamOptions& options() const { return options_; }
    orvel::StreamOptions& options() { return options_; }
    std::string requestedSize() const;

    // Before the stream starts: the request against the camera's list.
    // Returns the warnings to print (a size the camera does not list: the
    // daemon will stream another). Throws DeviceHelperError(kInvalidArgument)
    // with --strict for a size the camera does not list, and when --fps names
    // a rate other than the one the camera lists for the size.
    std::vector<std::string> checkBeforeStart(const std::vector<orvel::Resolution>& listed);

    // Once the size actually streamed is known (the first frame): a warning
    // when it is not the size asked for (nothing otherwise, and nothing the
    // second time). Throws DeviceHelperError(kInvalidArgument) with --strict,
    // or when --fps differs from the camera's rate for the streamed size.
    std::optional<std::string> checkStreamed(int width, int height);

    // The camera's listed rate of the size streamed (once known) or asked
    // for; 0 when it does not list one.
    int cameraRate() const { return cameraRate_; }

private:
    void checkRate(const orvel::Resolution& entry) const;
    const orvel::Resolution* find(int width, int height) const;

    orvel::StreamOptions options_;
    std::optional<int> fps_;
    bool strict_ = false;
    std::vector<orvel::Resolution> listed_;
    bool streamedChecked_ = false;
    int cameraRate_ = 0;
};

}  // namespace devicectl
