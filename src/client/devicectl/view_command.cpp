/*
 * Shows a camera live in a window and reports how the viewing went. A FramePump reads the stream
 * and wakes the window; showUntilEnded takes frames from the pump, shows them, and hands each one
 * back before it waits again. A callback checks the streamed size once it is known. Window, stream
 * and pump are created in that order and the pump goes first, since it uses the other two. The
 * stream's final state then decides the summary's wording and the exit status.
 */
#include "view_command.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "fps_overlay.h"
#include "frame_pump.h"
#include "opened_camera.h"
#include "orvel/device_helper_client.h"
#include "orvel/frame_stream.h"
#include "stream_end.h"
#include "stream_settings.h"
#include "stream_tally.h"
#include "view_window.h"

namespace devicectl {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ViewSummary {
    std::uint64_t frames = 0;
    int width = 0;
    int height = 0;
    // Stays false when the user or Ctrl-C ended the loop; runView then reports a plain stop
    // without asking for the stream's state.
    bool ended = false;  // the stream ended by itself
};

// The window loop: shows each frame the pump hands over, until the user,
// Ctrl-C or the end of the stream ends it.
ViewSummary showUntilEnded(ViewWindow& window, FramePump& pump, const std::atomic<bool>& interrupted,
                           const std::function<void(const orvel::Frame&)>& onShown)
{
    ViewSummary summary;
    RateMeter meter;
    bool shown = false;
    while (!interrupted.load()) {
        // A short wait: Ctrl-C only sets a flag.
        const ViewWindow::Events events = window.wait(50ms);
        if (events.quit) {
            break;
        }
        // A redraw request before the first frame is dropped, as there is no picture to present
        // yet.
        bool redraw = events.redraw && shown;
        if (const orvel::Frame* frame = pump.take()) {
            // A frame taken from the pump has to be given back on every path, including when
            // showing it or the callback throws.
            try {
                window.show(*frame);
            } catch (...) {
                pump.giveBack();
                throw;
            }
            summary.width = frame->width;
            summary.height = frame->height;
            // The callback may throw: checkStreamed does so for a --strict size mismatch or a
            // differing --fps.
            try {
                onShown(*frame);
            } catch (...) {
                pump.giveBack();
                throw;
            }
            pump.giveBack();
            ++summary.frames;
            meter.frameShown(Clock::now());
            // From here on redraw requests from the window are honoured, and this frame is
            // presented below. The end of the stream is looked at only when no frame was waiting,
            // so a frame still held by the pump is shown first.
            shown = redraw = true;
        } else if (pump.ended()) {
            summary.ended = true;
            break;
        }
        if (redraw) {
            window.present(meter.text());
        }
    }
    return summary;
}

}  // namespace

int runView(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, streamSettingOptions(), streamSettingFlags());
    line.allowAtMost(1);
    StreamSettings settings(line);
    const orvel::StreamOptions& options = settings.options();

    orvel::DeviceHelperClient client;
    OpenedCamera camera(client, line.word(0));
    for (const std::string& warning : settings.checkBeforeStart(client.supportedResolutions(camera.id()))) {
        std::cerr << "orvel-devicectl: warning: " << warning << "\n";
    }
    // The window before the stream: without a display the camera is not streamed.
    ViewWindow window("orvel-devicectl view " + camera.id(), options.width, options.height);
    std::unique_ptr<orvel::FrameStream> stream = client.startStream(camera.id(), options);

    const auto started = Clock::now();
    // Declared outside the block because it is needed after the pump is gone.
    ViewSummary summary;
    {
        // The pump holds a reference to the stream and a callback into the window, so this block
        // ends its life before stream.reset() below.
        FramePump pump(*stream, [&window] { window.wake(); });
        summary = showUntilEnded(window, pump, *ctx.interrupted, [&](const orvel::Frame& frame) {
            // Runs for each shown frame, since the first decoded ones may not have a known size;
            // checkStreamed itself answers only once.
            if (const auto size = knownFrameSize(frame, *stream)) {
                if (const std::optional<std::string> warning = settings.checkStreamed(size->first, size->second)) {
                    std::cerr << "orvel-devicectl: warning: " << *warning << "\n";
                }
            }
        });
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // The state has to be read before the stream is released on the next line.
    const StreamEnd end = summary.ended ? streamEnd(stream->state(), camera.id(), "viewing") : StreamEnd{};
    stream.reset();
    // An average over the whole viewing time, including the wait for the first frame, so it can
    // differ from the rate shown in the window.
    const double fps = elapsed > 0 ? static_cast<double>(summary.frames) / elapsed : 0.0;
    if (ctx.json) {
        std::cout << nlohmann::json{{"device", camera.id()},    {"width", summary.width}, {"height", summary.height},
                                    {"frames", summary.frames}, {"seconds", elapsed},     {"fps", fps},
                                    {"ended", end.ended}}
                         .dump()
                  << std::endl;
    } else {
        std::printf("%s: %llu frames of %dx%d shown in %.2f s (%.1f fps)%s\n", camera.id().c_str(),
                    static_cast<unsigned long long>(summary.frames), summary.width, summary.height, elapsed, fps,
                    end.summaryClause);
        std::fflush(stdout);
    }
    // Only a stream that ended by itself carries an error text; closing the window or pressing
    // Ctrl-C returns 0.
    if (!end.error.empty()) {
        std::cerr << "orvel-devicectl: " << end.error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace devicectl

// The module's entry point, found by orvel-devicectl with dlsym.
extern "C" __attribute__((visibility("default"))) int orvel_devicectl_view(const devicectl::Context* ctx,
                                                                           const std::vector<std::string>* words)
{
    return devicectl::runView(*ctx, *words);
}
