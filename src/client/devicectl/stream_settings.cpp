/*
 * Parses the stream options and compares them with the camera's list in two steps. The constructor
 * fills the options for startStream, checkBeforeStart stores the camera's list and judges the size
 * asked for, and checkStreamed judges the size that really arrives against that stored list. Both
 * checks look entries up through find, keep the matching rate for the missed-frame count, and let
 * checkRate refuse a different --fps. A size mismatch is a warning, or an exception with --strict.
 */
#include "stream_settings.h"

#include <algorithm>
#include <cctype>

#include "command_line.h"

namespace devicectl {
namespace {

std::string upper(std::string text)
{
    // toupper is undefined for negative values other than EOF, so each character goes through
    // unsigned char first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string sizeText(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

const std::set<std::string>& streamSettingOptions()
{
    static const std::set<std::string> options = {"--size", "--format", "--fps"};
    return options;
}

const std::set<std::string>& streamSettingFlags()
{
    static const std::set<std::string> flags = {"--strict"};
    return flags;
}

std::optional<int> formatCodeOf(const std::string& name)
{
    const std::string n = upper(name);
    if (n == "MJPEG" || n == "MJPG") {
        return orvel::kFormatMjpeg;
    }
    if (n == "YUYV" || n == "YUY2") {
        return orvel::kFormatYuyv;
    }
    return std::nullopt;
}

std::string formatName(int code)
{
    if (code == orvel::kFormatMjpeg) {
        return "MJPEG";
    }
    if (code == orvel::kFormatYuyv) {
        return "YUYV";
    }
    return std::to_string(code);
}

StreamSettings::StreamSettings(const CommandLine& line)
{
    if (const auto size = line.value("--size")) {
        std::tie(options_.width, options_.height) = parseSize(*size);
    }
    // `fps_` stays empty unless --fps was given, which is how checkRate tells a request from a
    // default.
    if (line.has("--fps")) {
        fps_ = static_cast<int>(line.number("--fps", 30, 1, 1000));
        options_.fps = *fps_;
    }
    strict_ = line.has("--strict");
    if (const auto format = line.value("--format")) {
        const std::optional<int> code = formatCodeOf(*format);
        if (!code) {
            throw UsageError("--format takes a format name that resolutions shows: MJPEG (got '" + *format + "')");
        }
        // A known format such as YUYV gets this error instead of a UsageError: the name is valid,
        // but the daemon does not deliver it.
        if (*code != orvel::kFormatMjpeg) {
            throw orvel::DeviceHelperError(orvel::ErrorCode::kInvalidArgument,
                                           "the daemon delivers the camera's MJPEG format only (decoded to BGR, or "
                                           "as it is with --mjpeg): a camera's " +
                                               formatName(*code) + " sizes are listed but not streamed");
        }
        options_.format = *code;
    }
}

std::string StreamSettings::requestedSize() const
{
    return sizeText(options_.width, options_.height);
}

// The first match wins, so when a size is listed at several rates the earliest entry decides. The
// pointer leads into `listed_` and is valid until that list is replaced.
const orvel::Resolution* StreamSettings::find(int width, int height) const
{
    for (const orvel::Resolution& r : listed_) {
        if (r.width == width && r.height == height && r.format == options_.format) {
            return &r;
        }
    }
    return nullptr;
}

void StreamSettings::checkRate(const orvel::Resolution& entry) const
{
    // For example, --fps 15 against an entry listed at 30 throws, while without --fps any listed
    // rate is accepted.
    if (fps_ && entry.fps != *fps_) {
        throw orvel::DeviceHelperError(
            orvel::ErrorCode::kInvalidArgument,
            "the camera streams " + sizeText(entry.width, entry.height) + " " + formatName(entry.format) + " at " +
                std::to_string(entry.fps) +
                " fps, the first rate it lists for that size (the daemon does not choose another): leave --fps out "
                "or give --fps " +
                std::to_string(entry.fps));
    }
}

std::vector<std::string> StreamSettings::checkBeforeStart(const std::vector<orvel::Resolution>& listed)
{
    // Stored before the lookup, because find searches this member, and kept for checkStreamed.
    listed_ = listed;
    std::vector<std::string> warnings;
    if (const orvel::Resolution* entry = find(options_.width, options_.height)) {
        cameraRate_ = entry->fps;
        checkRate(*entry);
        return warnings;
    }
    const std::string what = requestedSize() + " " + formatName(options_.format);
    if (strict_) {
        throw orvel::DeviceHelperError(orvel::ErrorCode::kInvalidArgument,
                                       "the camera does not offer " + what +
                                           " (see orvel-devicectl resolutions); without --strict the daemon streams "
                                           "another size instead");
    }
    warnings.push_back("the camera does not offer " + what + ": the daemon streams another size instead");
    return warnings;
}

std::optional<std::string> StreamSettings::checkStreamed(int width, int height)
{
    // An unknown size returns before the flag is set, so it does not use up the single check.
    if (streamedChecked_ || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    streamedChecked_ = true;
    // If the streamed size is not listed, the rate from checkBeforeStart stays. Asking for
    // 1000x700 and getting a listed 1280x720 at 30 changes the rate from 0 to 30.
    if (const orvel::Resolution* entry = find(width, height)) {
        cameraRate_ = entry->fps;
        checkRate(*entry);
    }
    if (width == options_.width && height == options_.height) {
        return std::nullopt;
    }
    const std::string streamed = sizeText(width, height);
    // With --strict an unlisted size was already refused before the start, so this catches a
    // listed size that the daemon nevertheless did not stream.
    if (strict_) {
        throw orvel::DeviceHelperError(orvel::ErrorCode::kInvalidArgument, "the camera streams " + streamed +
                                                                               ", not the " + requestedSize() +
                                                                               " asked for (--strict)");
    }
    return "streaming " + streamed + " instead of " + requestedSize() + ": the camera does not offer " +
           requestedSize();
}

}  // namespace devicectl
