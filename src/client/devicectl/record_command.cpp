/*
 * Records a camera to a file or to standard output. Command-line values are parsed first, then the
 * sink is opened, the camera is opened and its size list is checked, and only then does the stream
 * start. The loop in runRecord borrows one frame at a time from the stream, passes its bytes to
 * FrameSink and counts it in StreamTally once written. The sink's choice of target also decides
 * the frame format: native MJPEG for a file, decoded BGR for a pipe. The last frame stays on loan
 * for the snapshot, so the stream is released only after that is saved.
 */
#include "record_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "opened_camera.h"
#include "orvel/device_helper_client.h"
#include "orvel/frame_stream.h"
#include "platform/unique_fd.h"
#include "png_snapshot.h"
#include "stream_settings.h"
#include "stream_tally.h"

namespace devicectl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the frames go: a file of the camera's JPEGs, or standard output.
class FrameSink {
public:
    // A terminal is refused before any camera is touched. A named file is created or emptied right
    // here, so construct the sink only after the options have been parsed.
    explicit FrameSink(const std::string& output) : toStdout_(output == "-")
    {
        if (toStdout_) {
            if (isatty(STDOUT_FILENO) != 0) {
                throw UsageError("--output - writes raw video to standard output, which is a terminal: pipe it "
                                 "into a player or a file");
            }
            return;
        }
        fd_.reset(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_) {
            throw std::runtime_error("cannot write " + output + ": " + std::strerror(errno));
        }
    }

    bool toStdout() const { return toStdout_; }

    // False when the reader of standard output has gone (a player closed);
    // throws when a file cannot be written.
    bool write(std::span<const std::uint8_t> bytes)
    {
        // One write may take only part of a frame, for instance when a signal arrives midway
        // through the 2,764,800 bytes of a 1280x720 BGR picture, so the loop goes on from `done`
        // until all bytes are out. An empty span writes nothing and returns true.
        const int fd = toStdout_ ? STDOUT_FILENO : fd_.get();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // A signal that arrives before any byte was taken is no failure; the same range is
            // tried again, and the caller sees the interrupt flag after the frame is complete.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // EPIPE can be seen here only while SIGPIPE is ignored, blocked or handled, since that
            // signal's default action ends the process inside write().
            if (n < 0 && errno == EPIPE && toStdout_) {
                return false;
            }
            // Zero is treated as a failure too, because `done` would not move and the loop would
            // never end.
            if (n <= 0) {
                throw std::runtime_error(std::string("cannot write the recording: ") + std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    const bool toStdout_;
    // Stays empty for standard output, so the sink does not own descriptor 1.
    ov::platform::UniqueFd fd_;
};

// Takes `a` by value, so the merge works on a copy and the shared static set behind `b` is left
// unchanged.
std::set<std::string> join(std::set<std::string> a, const std::set<std::string>& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

}  // namespace

// The JSON keys listed in this text are the ones runRecord puts in its summary, so a renamed key
// has to change in both places.
const char* const kRecordHelp = R"(NAME
    orvel-devicectl record - record a camera's frames to a file or a pipe

SYNOPSIS
    orvel-devicectl [--json] record [DEVICE] --output FILE|- [--frames N]
                    [--seconds S] [--size WxH] [--fps N] [--strict]
                    [--snapshot FILE.png|FILE.jpg]

DESCRIPTION
    Opens DEVICE and records N frames, S seconds, or until Ctrl-C.

    --output FILE writes the camera's own MJPEG frames one after another,
    exactly as they came, a file that ffmpeg and ffplay play with -f mjpeg:
        ffplay -f mjpeg FILE
    --output - writes the decoded frames to standard output instead, packed
    BGR rows (width x 3 bytes each) back to back, for a pipe:
        orvel-devicectl record --output - --size 1280x720 |
            ffplay -f rawvideo -pixel_format bgr24 -video_size 1280x720 -

    On a terminal a progress line on standard error shows the frames, the
    frames missed and the rate; at the end a summary follows: frames, frames
    missed (the daemon drops a frame that comes while this program is still
    writing the one before; they are counted from the frames' arrival times
    at the camera's rate), the rate. With --json the summary is one object:
    device, output, format, width, height, frames, missed, bytes, seconds,
    fps, ended. The summary goes to standard output, or to standard error
    when the frames go to standard output.

    --snapshot saves the last frame as a PNG or, for a name ending in .jpg or
    .jpeg, as a JPEG. The size, --fps and --strict work as for stream.

EXIT STATUS
    0 when the frames were recorded (also when the reader of standard output
    closed it); 1 when the stream could not start, the camera went away, or
    fewer than N frames came; 2 for a usage error.
)";

// Returns 0 or 1 itself; usage errors, camera errors and write failures leave as exceptions, in
// which case no summary is printed.
int runRecord(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, join({"--output", "--frames", "--seconds", "--snapshot"}, streamSettingOptions()),
                           streamSettingFlags());
    if (line.has("--help")) {
        return printHelp("record");
    }
    line.allowAtMost(1);
    const std::optional<std::string> output = line.value("--output");
    if (!output || output->empty()) {
        throw UsageError("record needs --output FILE (the camera's MJPEG frames) or --output - (decoded frames on "
                         "standard output)");
    }
    // 0 stands for no frame limit, both in the loop condition and in the check for too few frames
    // at the end.
    const long frameLimit = line.number("--frames", 0, 0, 1L << 40);
    const double seconds = line.decimal("--seconds", 0, 0, 31 * 86400.0);
    const std::optional<std::string> snapshot = line.value("--snapshot");
    if (snapshot) {
        // Called only for its exception: a name with a wrong extension is refused now and not
        // after the whole recording.
        snapshotKindOf(*snapshot);
    }
    // Parsed before the sink is made, because making the sink empties the file: a malformed --size
    // or --fps leaves an existing recording as it was.
    StreamSettings settings(line);
    FrameSink sink(*output);
    // Has to be set before startStream, which receives these options. The file gets the camera's
    // JPEGs, the pipe decoded pixels.
    settings.options().nativeMjpeg = !sink.toStdout();

    orvel::DeviceHelperClient client;
    OpenedCamera camera(client, line.word(0));
    for (const std::string& warning : settings.checkBeforeStart(client.supportedResolutions(camera.id()))) {
        std::cerr << "orvel-devicectl: warning: " << warning << "\n";
    }
    std::unique_ptr<orvel::FrameStream> stream = client.startStream(camera.id(), settings.options());

    // With raw video on standard output, a summary printed there would end up inside the video
    // data.
    std::FILE* const report = sink.toStdout() ? stderr : stdout;
    // The tally's clock starts at construction, so the reported seconds and rate include the wait
    // for the first frame. --json turns the progress line off, as does a standard error that is no
    // terminal.
    StreamTally tally(!ctx.json && isatty(STDERR_FILENO) != 0 ? stderr : nullptr, camera.id());
    tally.setCameraRate(settings.cameraRate());
    const Clock::time_point until = deadlineFor(seconds);
    bool outputClosed = false;
    const orvel::Frame* last = nullptr;
    std::optional<std::pair<int, int>> streamedSize;
    // The conditions are looked at again after each wait of at most 200 ms, which bounds how late
    // Ctrl-C or the deadline is noticed while no frames come.
    while (!ctx.interrupted->load() && Clock::now() < until &&
           (frameLimit == 0 || tally.frames() < static_cast<std::uint64_t>(frameLimit))) {
        last = nullptr;  // next() gives the held frame back
        const orvel::Frame* frame = stream->next(200ms);
        if (frame == nullptr) {
            // A null frame from a stream that is still streaming is just a wait that ran out; in
            // any other state no more frames are expected.
            if (stream->state() != orvel::FrameStream::State::kStreaming) {
                break;
            }
            continue;
        }
        // Decoded frames that come before the first notice are neither written nor counted, since
        // their width and height may be just the ones asked for.
        const std::optional<std::pair<int, int>> size = knownFrameSize(*frame, *stream);
        if (!size) {
            continue;  // a decoded frame whose size is not known yet
        }
        // The first frame of known size fixes the size for the run, and it is checked before a
        // byte is written, so a --strict mismatch throws with no frame recorded. For a pipe, later
        // frames of another size are left out of the count, and the gap they leave in the
        // timestamps can show up as missed frames.
        if (!streamedSize) {
            streamedSize = size;
            if (const std::optional<std::string> warning = settings.checkStreamed(size->first, size->second)) {
                std::cerr << "orvel-devicectl: warning: " << *warning << "\n";
                // Needed only after a warning: without one the streamed size is the one asked for,
                // whose rate was set before the loop.
                tally.setCameraRate(settings.cameraRate());
            }
        } else if (*size != *streamedSize && sink.toStdout()) {
            // Raw video has one size for the whole stream: a frame of
            // another would shift every frame after it.
            continue;
        }
        // Written before it is counted, so a frame the reader did not take in full is missing from
        // the frame and byte totals.
        if (!sink.write(frame->bytes)) {
            outputClosed = true;
            break;
        }
        tally.count(*frame);
        last = frame;
    }
    // Taken before the snapshot wait below, which can last about two seconds and would otherwise
    // lower the reported rate.
    const double elapsed = tally.seconds();
    const bool cameraGone = stream->state() == orvel::FrameStream::State::kCameraGone;
    // The snapshot is the frame last written, or when the run ended on a
    // wait, the next one.
    for (const auto giveUp = Clock::now() + 2s; snapshot && last == nullptr && !cameraGone && Clock::now() < giveUp;) {
        last = stream->next(200ms);
        // A decoded frame of uncertain size would give a picture with the wrong dimensions, so it
        // is passed over and the wait goes on.
        if (last != nullptr && !knownFrameSize(*last, *stream)) {
            last = nullptr;
        }
    }
    if (snapshot) {
        if (last == nullptr) {
            throw std::runtime_error("no frame arrived for the snapshot " + *snapshot);
        }
        writeSnapshot(*last, *snapshot);
    }
    // `last` points at a frame borrowed from the stream, so this comes after writeSnapshot; the
    // stream's state was read above for the same reason.
    stream.reset();
    // Ends the progress line first, so that the summary starts on a line of its own.
    tally.finish();
    const double fps = elapsed > 0 ? static_cast<double>(tally.frames()) / elapsed : 0.0;
    const char* ended = cameraGone ? "camera gone" : outputClosed ? "output closed" : "stopped";
    if (ctx.json) {
        nlohmann::json summary{{"device", camera.id()},
                               {"output", *output},
                               {"format", sink.toStdout() ? "bgr24" : "mjpeg"},
                               {"width", tally.width()},
                               {"height", tally.height()},
                               {"frames", tally.frames()},
                               {"missed", tally.missed()},
                               {"bytes", tally.bytes()},
                               {"seconds", elapsed},
                               {"fps", fps},
                               {"ended", ended}};
        if (snapshot) {
            summary["snapshot"] = *snapshot;
        }
        std::fprintf(report, "%s\n", summary.dump().c_str());
    } else {
        std::fprintf(report, "%s: %llu frames of %dx%d %s in %.2f s (%.1f fps), %llu missed, to %s%s\n",
                     camera.id().c_str(), static_cast<unsigned long long>(tally.frames()), tally.width(),
                     tally.height(), sink.toStdout() ? "BGR" : "MJPEG", elapsed, fps,
                     static_cast<unsigned long long>(tally.missed()),
                     sink.toStdout() ? "standard output" : output->c_str(),
                     cameraGone     ? "; the camera went away"
                     : outputClosed ? "; the reader closed standard output"
                                    : "");
        if (snapshot) {
            std::fprintf(report, "snapshot: %s\n", snapshot->c_str());
        }
    }
    std::fflush(report);
    if (cameraGone) {
        std::cerr << "orvel-devicectl: camera gone: " << camera.id() << " left or was closed while recording\n";
        return 1;
    }
    // Falling short of --frames is a failure even when Ctrl-C or --seconds ended the run: with
    // --frames 100 and 60 written the status is 1. A reader that closed the pipe is exempt.
    if (!outputClosed && frameLimit != 0 && tally.frames() < static_cast<std::uint64_t>(frameLimit)) {
        std::cerr << "orvel-devicectl: " << tally.frames() << " of " << frameLimit << " frames came\n";
        return 1;
    }
    return 0;
}

}  // namespace devicectl
