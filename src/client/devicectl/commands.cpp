/*
 * Implements the subcommands of orvel-devicectl and the table that maps their names to help pages
 * and functions. A run function parses its words, answers --help, checks its arguments, and only
 * then makes its own DeviceHelperClient and, where needed, opens the camera; its return value is
 * the exit status. Results go to standard output as text or, with --json, as JSON documents, while
 * warnings and reasons for failure go to standard error. Commands that wait for daemon messages
 * receive them through a MessageQueue, registered by a Listening object. The waiting loops poll
 * the shared interrupted flag, so Ctrl-C ends them with their summary still printed.
 */
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "ctrl_command.h"
#include "opened_camera.h"
#include "orvel/device_helper_client.h"
#include "orvel/frame_stream.h"
#include "png_snapshot.h"
#include "record_command.h"
#include "stream_end.h"
#include "stream_settings.h"
#include "stream_tally.h"
#ifdef OV_DEVICECTL_VIEW
#include "view_command.h"
#endif

namespace devicectl {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kVersion = OV_DEVICECTL_VERSION;

// One document per line. std::endl also flushes, so a script reading a pipe gets an event when it
// happens and not when the buffer fills.
void printJson(const json& document)
{
    std::cout << document.dump() << std::endl;
}

// The device id is not a stored field of the daemon's list but computed by deviceId(); it is added
// so that scripts can pass it back as DEVICE.
json deviceJson(const orvel::DeviceInfo& d)
{
    return json{
        {"deviceId", d.deviceId()}, {"vid", d.vid},       {"pid", d.pid},           {"bus", d.bus},
        {"address", d.address},     {"serial", d.serial}, {"xuSerial", d.xuSerial}, {"manufacturer", d.manufacturer},
        {"product", d.product}};
}

// A wall-clock time as scripts read it: local time with its UTC offset,
// to the millisecond ("2025-03-04T05:06:07.089+01:00").
std::string isoTime(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    // The remainder of the milliseconds since the epoch is the part that to_time_t's whole seconds
    // leave out.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // +0100
    char text[48];
    // strftime gives the offset without a colon, so it is put together from two pieces: of
    // "+0100", %.3s takes "+01" and zone + 3 points at "00".
    std::snprintf(text, sizeof text, "%s.%03d%.3s:%s", date, static_cast<int>(millis), zone, zone + 3);
    return text;
}

// The same for people: "2025-03-04 05:06:07.089".
std::string localTime(std::chrono::system_clock::time_point at)
{
    // The first 23 characters are the date (10), the T, the time (8) and ".089" (4); what is cut
    // off is the UTC offset. Index 10 is the T.
    std::string text = isoTime(at).substr(0, 23);
    text[10] = ' ';
    return text;
}

// The run functions ask this straight after parsing, before they count words or make a client, so
// a help page appears even when a required word is missing.
bool wantsHelp(const CommandLine& line)
{
    return line.has("--help");
}

}  // namespace

// Zero means no limit and becomes the latest time point the clock can hold, which callers can
// compare with now() like any other. Other values are converted from fractional seconds to the
// clock's ticks, so 0.5 works. The commands here cap their options at 31 days or less, which keeps
// the sum far from overflow.
Clock::time_point deadlineFor(double seconds)
{
    return seconds == 0
               ? Clock::time_point::max()
               : Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

namespace {

// The camera a held lease is for: its device id with the lease's key beside
// it, or the key alone when it names no camera.
std::string leaseHolder(const orvel::LeaseInfo& lease)
{
    const std::string id = lease.deviceId();
    return id.empty() ? "device key " + lease.deviceKey : "camera " + id + " (device key " + lease.deviceKey + ")";
}

// ---- version

int runVersion(const Context& ctx, const std::vector<std::string>& words)
{
    // Empty sets mean that no option besides help is accepted; a stray one throws UsageError here,
    // before the daemon is asked.
    const CommandLine line(words, {}, {});
    if (wantsHelp(line)) {
        return printHelp("version");
    }
    line.allowAtMost(0);
    orvel::DeviceHelperClient client;
    const std::string daemon = client.version();
    if (ctx.json) {
        printJson({{"client", kVersion}, {"daemon", daemon}});
    } else {
        std::cout << "orvel-devicectl " << kVersion << "\ndaemon          " << daemon << "\n";
    }
    return 0;
}

// ---- list

int runList(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, {}, {});
    if (wantsHelp(line)) {
        return printHelp("list");
    }
    line.allowAtMost(0);
    orvel::DeviceHelperClient client;
    const std::vector<orvel::DeviceInfo> devices = client.enumerateDevices();
    if (ctx.json) {
        // Made an array explicitly, so that with no camera attached the output is [] and not null.
        json list = json::array();
        for (const orvel::DeviceInfo& d : devices) {
            list.push_back(deviceJson(d));
        }
        printJson(list);
        return 0;
    }
    if (devices.empty()) {
        std::cout << "no camera attached\n";
        return 0;
    }
    std::printf("%-24s %-9s %-7s %-16s %s\n", "DEVICE", "VID:PID", "BUS/ADR", "MANUFACTURER", "PRODUCT");
    for (const orvel::DeviceInfo& d : devices) {
        char ids[16], where[16];
        // The masks keep each id to four hexadecimal digits, so "05a9:0581" and its terminator fit
        // the buffer whatever the ints hold.
        std::snprintf(ids, sizeof ids, "%04x:%04x", d.vid & 0xFFFF, d.pid & 0xFFFF);
        std::snprintf(where, sizeof where, "%03d/%03d", d.bus, d.address);
        std::printf("%-24s %-9s %-7s %-16s %s\n", d.deviceId().c_str(), ids, where, d.manufacturer.c_str(),
                    d.product.c_str());
    }
    std::fflush(stdout);
    return 0;
}

// ---- lease

int runLease(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, {"--transport", "--hold"}, {});
    if (wantsHelp(line)) {
        return printHelp("lease");
    }
    // The action may be left out, so plain "lease" is a query. A DEVICE or TOKEN is therefore word
    // 1, never word 0.
    const std::string action = line.word(0).value_or("query");
    orvel::DeviceHelperClient client;
    if (action == "query") {
        line.allowAtMost(1);
        const orvel::LeaseInfo lease = client.queryLease();
        if (ctx.json) {
            // Prints the daemon's own document, fetched by a second query, instead of rebuilding
            // it from the parsed lease.
            printJson(json::parse(client.queryLeaseJson()));
        } else if (!lease.held()) {
            std::cout << "the device lease is free\n";
        } else {
            std::cout << "held for " << leaseHolder(lease) << " (transport " << lease.transport << ", " << lease.state
                      << ")\n";
        }
        return 0;
    }
    if (action == "acquire") {
        line.allowAtMost(2);
        const orvel::DeviceInfo camera = findCamera(client, line.word(1));
        const std::string transport = line.value("--transport").value_or("devicectl");
        // The default of 0 means not to wait at all, unlike the options that go through
        // deadlineFor: the token is printed, the process ends, and the lease ends with it.
        const double hold = line.decimal("--hold", 0, 0, 86400);
        const std::string token = client.acquireLease(camera.leaseKey(), transport);
        if (ctx.json) {
            printJson({{"token", token}, {"deviceKey", camera.leaseKey()}, {"transport", transport}});
        } else {
            std::cout << "token " << token << " for camera " << camera.deviceId() << " (device key "
                      << camera.leaseKey() << ")\n";
        }
        // The text branch above does not flush. Without this, a script reading a pipe would see
        // the token only after the hold, when the lease is gone.
        std::cout.flush();
        // The lease is this connection's: it ends with this process.
        const auto until = Clock::now() + std::chrono::duration<double>(hold);
        // Sleeping in short slices lets an interruption end the hold within about 20 ms.
        while (Clock::now() < until && !ctx.interrupted->load()) {
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }
    if (action == "confirm" || action == "release") {
        line.allowAtMost(2);
        const std::optional<std::string> token = line.word(1);
        if (!token) {
            throw UsageError("lease " + action + " needs the TOKEN that lease acquire printed");
        }
        // The token is presented on the connection this process has just made. A refusal comes
        // back as false, not as an exception, and becomes status 1 below.
        const bool ok = action == "confirm" ? client.confirmLease(*token) : client.releaseLease(*token);
        if (ctx.json) {
            printJson({{"ok", ok}});
        } else {
            std::cout << (ok ? "ok" : "refused") << "\n";
        }
        if (!ok) {
            std::cerr << "orvel-devicectl: the daemon refused to " << action
                      << " the lease: a lease belongs to the connection that took it (it ends with that process)\n";
        }
        return ok ? 0 : 1;
    }
    throw UsageError("lease takes acquire, confirm, release or query (got '" + action + "')");
}

// ---- resolutions

int runResolutions(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, {}, {});
    if (wantsHelp(line)) {
        return printHelp("resolutions");
    }
    line.allowAtMost(1);
    orvel::DeviceHelperClient client;
    // The camera is opened before its sizes are asked for, and the id used from here on is the one
    // it reports, since DEVICE may have been left out.
    OpenedCamera camera(client, line.word(0));
    const std::vector<orvel::Resolution> list = client.supportedResolutions(camera.id());
    if (ctx.json) {
        json out = json::array();
        for (const orvel::Resolution& r : list) {
            out.push_back({{"width", r.width},
                           {"height", r.height},
                           {"fps", r.fps},
                           {"format", r.format},
                           {"formatName", r.formatName}});
        }
        printJson(out);
        return 0;
    }
    std::printf("%-11s %4s  %s\n", "SIZE", "FPS", "FORMAT");
    for (const orvel::Resolution& r : list) {
        const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
        std::printf("%-11s %4d  %s (%d)\n", size.c_str(), r.fps, r.formatName.c_str(), r.format);
    }
    std::fflush(stdout);
    return 0;
}

// ---- stream

// The words of the stream settings and `more`, for a CommandLine.
std::set<std::string> withStreamSettings(std::set<std::string> more, const std::set<std::string>& settings)
{
    // `more` was taken by value, so the caller's set is not touched and the merged one can be
    // returned.
    more.insert(settings.begin(), settings.end());
    return more;
}

// Starts the stream, then pulls frames until a limit, an interruption or the stream's end, with
// StreamTally doing the counting. What depends on the live stream (its state, the snapshot, the
// notice count) is collected before the stream is released, and the summary is printed after that.
// The status is 1 when the stream ended with an error or gave fewer frames than --frames asked
// for, even if Ctrl-C cut it short.
int runStream(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, withStreamSettings({"--seconds", "--frames", "--snapshot"}, streamSettingOptions()),
                           withStreamSettings({"--mjpeg"}, streamSettingFlags()));
    if (wantsHelp(line)) {
        return printHelp("stream");
    }
    line.allowAtMost(1);
    StreamSettings settings(line);
    settings.options().nativeMjpeg = line.has("--mjpeg");
    // A reference into `settings`, not a copy: a change that `settings` makes to its options
    // during the check before the start also reaches startStream.
    const orvel::StreamOptions& options = settings.options();
    const double seconds = line.decimal("--seconds", 0, 0, 31 * 86400.0);
    const long frameLimit = line.number("--frames", 0, 0, 1L << 40);
    const std::optional<std::string> snapshot = line.value("--snapshot");
    if (snapshot) {
        // The result is not used. The call stands here so that an error over the file name comes
        // before the camera is opened, not after a long run.
        snapshotKindOf(*snapshot);
    }

    orvel::DeviceHelperClient client;
    OpenedCamera camera(client, line.word(0));
    // Runs while no stream exists yet, so an error thrown by the check leaves nothing started.
    for (const std::string& warning : settings.checkBeforeStart(client.supportedResolutions(camera.id()))) {
        std::cerr << "orvel-devicectl: warning: " << warning << "\n";
    }
    std::unique_ptr<orvel::FrameStream> stream = client.startStream(camera.id(), options);

    // The live status line is for a person at a terminal. In a pipe it would clutter the text, and
    // with --json it would mix with the summary document.
    const bool live = !ctx.json && isatty(STDOUT_FILENO) != 0;
    StreamTally tally(live ? stdout : nullptr, camera.id());
    tally.setCameraRate(settings.cameraRate());
    // Taken after the start, so the time spent opening the camera does not count against
    // --seconds.
    const Clock::time_point until = deadlineFor(seconds);
    const orvel::Frame* held = nullptr;
    while (!ctx.interrupted->load() && Clock::now() < until &&
           (frameLimit == 0 || tally.frames() < static_cast<std::uint64_t>(frameLimit))) {
        // The 200 ms bound is what lets the loop look at the flag and the deadline while no frame
        // comes. `held` is overwritten on each turn, so a wait that times out leaves it null even
        // when frames came earlier; the snapshot code below makes up for that.
        held = stream->next(200ms);
        if (held == nullptr) {
            // Null has two meanings, told apart by the state: still streaming means that just no
            // frame came in time, any other state that the stream is over.
            if (stream->state() != orvel::FrameStream::State::kStreaming) {
                break;
            }
            continue;
        }
        const std::optional<std::pair<int, int>> size = knownFrameSize(*held, *stream);
        if (!size) {
            // Its size is not known yet: neither counted nor kept.
            held = nullptr;
            continue;
        }
        // The size can differ from the one asked for, and the expected rate may change with it.
        // The tally gets the rate again before this frame is counted.
        if (const std::optional<std::string> warning = settings.checkStreamed(size->first, size->second)) {
            std::cerr << "orvel-devicectl: warning: " << *warning << "\n";
            tally.setCameraRate(settings.cameraRate());
        }
        tally.count(*held);
    }
    // Read before the snapshot's extra wait, which could last two seconds and would lower the
    // reported rate.
    const double elapsed = tally.seconds();
    // The state is turned into a result now, while the stream exists; it tells a stream that broke
    // off from one this command stopped.
    const StreamEnd end = streamEnd(stream->state(), camera.id(), "streaming");
    // The snapshot is the frame still held: the last one of the run.
    if (snapshot && held == nullptr && end.error.empty()) {
        // The last turn of the loop may have ended without a frame. Give the camera up to 2 s
        // more, plus at most the rest of one 200 ms wait. A frame taken here is not counted, so
        // the summary keeps to the run itself, and one whose size is unknown is dropped as above.
        for (const auto giveUp = Clock::now() + 2s; held == nullptr && Clock::now() < giveUp;) {
            held = stream->next(200ms);
            if (held != nullptr && !knownFrameSize(*held, *stream)) {
                held = nullptr;
            }
        }
    }
    if (snapshot) {
        if (held == nullptr) {
            throw std::runtime_error("no frame arrived for the snapshot " + *snapshot);
        }
        // Must come before stream.reset(): `held` is a plain pointer that next() returned, and
        // nothing here owns the frame behind it.
        writeSnapshot(*held, *snapshot);
    }
    // The last use of the stream; the next line destroys it and leaves the pointer null.
    const std::uint64_t notices = stream->noticesReceived();
    stream.reset();
    tally.finish();
    const std::uint64_t frames = tally.frames();
    // A run that ended at once may have no measurable length; the rate is then 0 and not a
    // division by zero. 300 frames in 10 s give 30.
    const double fps = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0;
    if (ctx.json) {
        json summary{{"device", camera.id()},    {"format", options.nativeMjpeg ? "mjpeg" : "bgr24"},
                     {"width", tally.width()},   {"height", tally.height()},
                     {"frames", frames},         {"bytes", tally.bytes()},
                     {"seconds", elapsed},       {"fps", fps},
                     {"missed", tally.missed()}, {"notices", notices},
                     {"ended", end.ended}};
        if (snapshot) {
            summary["snapshot"] = *snapshot;
        }
        printJson(summary);
    } else {
        std::printf("%s: %llu frames of %dx%d %s in %.2f s (%.1f fps)%s\n", camera.id().c_str(),
                    static_cast<unsigned long long>(frames), tally.width(), tally.height(),
                    options.nativeMjpeg ? "MJPEG" : "BGR", elapsed, fps, end.summaryClause);
        if (snapshot) {
            std::printf("snapshot: %s\n", snapshot->c_str());
        }
        std::fflush(stdout);
    }
    if (!end.error.empty()) {
        std::cerr << "orvel-devicectl: " << end.error << "\n";
        return 1;
    }
    // Only reached without a stream error, so this covers a deadline or an interruption that came
    // before the wanted count.
    if (frameLimit != 0 && frames < static_cast<std::uint64_t>(frameLimit)) {
        std::cerr << "orvel-devicectl: " << frames << " of " << frameLimit << " frames came\n";
        return 1;
    }
    return 0;
}

// ---- messages (still, button, watch)

// Collects the daemon's messages for a command that waits for them.
class MessageQueue : public orvel::DeviceHelperListener {
public:
    struct Message {
        std::string kind;  // "still", "button", "hotplug"
        json detail;
        // Set when the message is built inside the listener's call, so the time it then spends in
        // the queue does not shift what is printed.
        std::chrono::system_clock::time_point at = std::chrono::system_clock::now();  // when it came
    };

    // The three callbacks only pack their arguments into a Message and queue it. Printing and
    // filtering are left to the command's own loop, so slow output does not hold up the code that
    // delivers the messages.
    void onStillImageSaved(const std::string& deviceId, int pairIndex, const std::string& path) override
    {
        push({"still", {{"device", deviceId}, {"pairIndex", pairIndex}, {"path", path}}});
    }
    void onHardButtonPressed(const std::string& deviceId) override { push({"button", {{"device", deviceId}}}); }
    void onDeviceHotplug(const orvel::HotplugEvent& e) override
    {
        // Filled in for the sake of deviceId() alone, so that a hot-plug notice names a camera by
        // the same function as the list command.
        orvel::DeviceInfo d;
        d.vid = e.vid;
        d.pid = e.pid;
        d.serial = e.serial;
        push({"hotplug",
              {{"added", e.added},
               {"deviceId", d.deviceId()},
               {"vid", e.vid},
               {"pid", e.pid},
               {"serial", e.serial},
               {"xuSerial", e.xuSerial},
               {"manufacturer", e.manufacturer},
               {"product", e.product}}});
    }

    // The next message, waiting until `until` or an interruption.
    std::optional<Message> pop(Clock::time_point until, const std::atomic<bool>& interrupted)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The queue is looked at before the flag and the deadline, so messages that have already
        // arrived are still handed out after either; nothing is returned until the queue is empty.
        while (queue_.empty()) {
            if (interrupted.load() || Clock::now() >= until) {
                return std::nullopt;
            }
            // Setting the interrupted flag does not notify this condition variable, so the wait is
            // cut into slices of 50 ms. A short relative wait also avoids handing over a deadline
            // that may be the clock's maximum. Early wake-ups do no harm, as the loop tests
            // everything again.
            changed_.wait_for(lock, 50ms);
        }
        Message m = std::move(queue_.front());
        queue_.pop_front();
        return m;
    }

private:
    // The inner block releases the mutex before the notification, so a woken pop does not run
    // straight into a lock that is still held.
    void push(Message m)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(m));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;  // guards queue_
    std::condition_variable changed_;
    std::deque<Message> queue_;
};

// Removes the listener before the queue goes.
class Listening {
public:
    // Keeps references, so the client and the listener must be declared before this object and
    // outlive it.
    Listening(orvel::DeviceHelperClient& client, orvel::DeviceHelperListener& listener) : client_(client)
    {
        client_.setListener(&listener);
    }
    ~Listening() { client_.setListener(nullptr); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

private:
    orvel::DeviceHelperClient& client_;
};

// Why fewer stills than wanted were saved: the camera sent none (a still
// is taken by the camera, not by the daemon), or the daemon could not write
// the file into the directory, which it says in its log only. It writes with
// this user's rights (and creates the directory, one level, if need be), so
// what this program sees of the directory names the second cause for sure.
std::string stillNotSaved(const std::string& dir, std::size_t saved, double timeout, bool interrupted)
{
    std::string text = saved == 0 ? "no still image was saved" : "only one image of the still pair was saved";
    if (!interrupted) {
        // The cast drops the fraction, so a timeout of 2.5 reads as 2 s. After an interruption the
        // timeout did not run out, and the clause is left out.
        text += " within " + std::to_string(static_cast<int>(timeout)) + " s";
    }
    struct stat st { };
    // A failed stat covers a missing directory as well as a path that cannot be reached.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return text + ": the daemon could not write into " + dir +
               ": it is not a directory, and could not be made one (see the daemon's log)";
    }
    // Creating a file in a directory takes both the right to write and the right to search it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return text + ": the daemon could not write into " + dir + ": this user may not write there";
    }
    return text + ": either the camera sent none (press its still button) or the daemon could not write into " + dir +
           " (see the daemon's log)";
}

// Runs a stream only because the camera sends its stills within one, asks the daemon to save them,
// and then waits for the messages that name the saved files. The images themselves do not pass
// through this program, which reports paths. It fails when fewer arrive than wanted: one, or two
// with --pair.
int runStill(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, {"--dir", "--size", "--fps", "--timeout"}, {"--pair"});
    if (wantsHelp(line)) {
        return printHelp("still");
    }
    line.allowAtMost(1);
    const std::optional<std::string> dir = line.value("--dir");
    if (!dir || dir->empty()) {
        throw UsageError("still needs --dir D, the directory the daemon saves the images in");
    }
    orvel::StreamOptions options;
    if (const auto size = line.value("--size")) {
        // Without --size, width and height keep the defaults of StreamOptions, and the same two
        // numbers go into the still request below.
        std::tie(options.width, options.height) = parseSize(*size);
    }
    options.fps = static_cast<int>(line.number("--fps", 30, 1, 1000));
    const bool pair = line.has("--pair");
    const double timeout = line.decimal("--timeout", 30, 0, 86400);

    orvel::DeviceHelperClient client;
    // The order of these declarations matters, since they are destroyed in reverse: the stream
    // ends first, then the camera, then the listener is removed, and only then do the queue and
    // the client go.
    MessageQueue messages;
    Listening listening(client, messages);
    OpenedCamera camera(client, line.word(0));
    std::unique_ptr<orvel::FrameStream> stream = client.startStream(camera.id(), options);
    // Asked for after the stream has started, as the request is for stills within a running
    // stream. The listener is already in place, so a message that comes at once is queued.
    client.setStillImageInStream(camera.id(), options.width, options.height, *dir, pair);
    if (!ctx.json) {
        std::cout << "waiting for the camera's still image" << (pair ? " pair" : "") << " (saved under " << *dir
                  << ")...\n"
                  << std::flush;
    }
    // Keep taking frames so that the stream runs as it does for a viewer.
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        while (!stopReading.load() && stream->next(100ms) != nullptr) {
        }
    });
    const std::size_t wanted = pair ? 2 : 1;
    json saved = json::array();
    // A fixed point in time, so messages that the loop ignores do not prolong the wait. With
    // --timeout 0 only an interruption ends it early.
    const Clock::time_point until = deadlineFor(timeout);
    while (saved.size() < wanted) {
        std::optional<MessageQueue::Message> m = messages.pop(until, *ctx.interrupted);
        if (!m) {
            break;
        }
        // The queue takes whatever the daemon sends, so button presses, hot-plug notices and other
        // cameras' stills are dropped here without counting.
        if (m->kind == "still" && m->detail["device"] == camera.id()) {
            saved.push_back(m->detail);
            if (!ctx.json) {
                std::cout << "saved " << m->detail["path"].get<std::string>() << "\n" << std::flush;
            }
        }
    }
    // The order counts: the flag and close() tell the reader to stop, join() waits until it has,
    // and only then may the stream it uses be destroyed.
    stopReading.store(true);
    stream->close();
    reader.join();
    stream.reset();
    if (ctx.json) {
        // Printed on failure too, so a script sees which image of a pair did arrive, or an empty
        // list.
        printJson({{"device", camera.id()}, {"saved", saved}});
    }
    if (saved.size() < wanted) {
        std::cerr << "orvel-devicectl: " << stillNotSaved(*dir, saved.size(), timeout, ctx.interrupted->load()) << "\n";
        return 1;
    }
    return 0;
}

// Switches the daemon's button watch on for one camera, prints the presses as they are taken from
// the queue, and switches the watch off at the end. The listener is registered before the watch is
// switched on, so a press right after that is not missed. Reaching --count gives status 0; ending
// sooner gives 1, but without --count any ending is a success.
int runButton(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, {"--count", "--seconds"}, {});
    if (wantsHelp(line)) {
        return printHelp("button");
    }
    line.allowAtMost(1);
    const long count = line.number("--count", 0, 0, 1000000);
    const double seconds = line.decimal("--seconds", 0, 0, 31 * 86400.0);
    orvel::DeviceHelperClient client;
    MessageQueue messages;
    Listening listening(client, messages);
    OpenedCamera camera(client, line.word(0));
    client.setHardDetect(camera.id(), true);
    // From here every press reaches this program.
    if (ctx.json) {
        printJson(
            {{"event", "watching"}, {"time", isoTime(std::chrono::system_clock::now())}, {"device", camera.id()}});
    } else {
        std::cout << "watching the button of " << camera.id() << " (Ctrl-C ends)\n" << std::flush;
    }
    long presses = 0;
    const Clock::time_point until = deadlineFor(seconds);
    // A count of 0 means no limit, and then only the deadline or an interruption leaves the loop.
    while (count == 0 || presses < count) {
        std::optional<MessageQueue::Message> m = messages.pop(until, *ctx.interrupted);
        if (!m) {
            break;
        }
        // Other messages arrive on the same queue; they must not count as presses.
        if (m->kind != "button") {
            continue;
        }
        ++presses;
        if (ctx.json) {
            printJson({{"event", "button"}, {"time", isoTime(m->at)}, {"device", m->detail["device"]}});
        } else {
            std::cout << localTime(m->at) << "  button pressed on " << m->detail["device"].get<std::string>() << "\n"
                      << std::flush;
        }
    }
    // Switching off is a best effort. The camera may have been unplugged meanwhile, and that must
    // not replace the result of the presses already reported.
    try {
        client.setHardDetect(camera.id(), false);
    } catch (const orvel::DeviceHelperError&) {
    }
    if (count != 0 && presses < count) {
        std::cerr << "orvel-devicectl: " << presses << " of " << count << " presses came\n";
        return 1;
    }
    return 0;
}

// Needs no camera and opens none. It registers its listener, starts the hot-plug monitor, makes
// this connection the one that gets the daemon's messages, and only then announces that it is
// watching. After that it prints whatever comes, stills and button presses included, until the
// deadline or Ctrl-C; both end with status 0.
int runWatch(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, {"--seconds"}, {});
    if (wantsHelp(line)) {
        return printHelp("watch");
    }
    line.allowAtMost(0);
    const double seconds = line.decimal("--seconds", 0, 0, 31 * 86400.0);
    orvel::DeviceHelperClient client;
    MessageQueue messages;
    Listening listening(client, messages);
    if (!client.startHotplugMonitor()) {
        throw orvel::DeviceHelperError(orvel::ErrorCode::kRequestFailed,
                                       "the daemon could not start its hot-plug monitor: see its log");
    }
    // The daemon sends its messages to one client, the one that last asked
    // for them; switching the button watch off for no camera makes that this
    // client. A client streaming meanwhile loses them, for good: say so.
    const orvel::LeaseInfo lease = client.queryLease();
    // Printed before the switch below takes place, and on standard error, so that the JSON on
    // standard output stays readable to a script.
    if (lease.held()) {
        std::cerr << "orvel-devicectl: note: " << leaseHolder(lease)
                  << " is in use; its client no longer receives the daemon's messages (frame notices, button "
                     "presses, still images) until it starts a stream or a button watch again\n";
    }
    // The id names no camera, so kCameraGone is the expected answer and counts as success. Other
    // errors mean the request itself failed, and then the messages could not be relied on, so they
    // are passed on.
    try {
        client.setHardDetect("0000:0000:-", false);
    } catch (const orvel::DeviceHelperError& e) {
        if (e.code() != orvel::ErrorCode::kCameraGone) {
            throw;
        }
    }
    // From here every notice reaches this program: a script may wait for
    // this line before it plugs a camera in.
    if (ctx.json) {
        printJson({{"event", "watching"}, {"time", isoTime(std::chrono::system_clock::now())}});
    } else {
        std::cout << "watching cameras arrive and leave (Ctrl-C ends)\n" << std::flush;
    }
    const Clock::time_point until = deadlineFor(seconds);
    // The loop ends when pop gives nothing, which takes an empty queue together with a deadline
    // passed or an interruption.
    while (std::optional<MessageQueue::Message> m = messages.pop(until, *ctx.interrupted)) {
        if (ctx.json) {
            // Event and time are added to a copy of the detail, so a hot-plug line is one flat
            // object with "added", "vid" and the rest beside "event" and "time".
            json event = m->detail;
            event["event"] = m->kind;
            event["time"] = isoTime(m->at);
            printJson(event);
            continue;
        }
        std::cout << localTime(m->at) << "  ";
        if (m->kind == "hotplug") {
            // "added" and "removed" are padded to one width so that the device ids line up.
            std::cout << (m->detail["added"].get<bool>() ? "added   " : "removed ")
                      << m->detail["deviceId"].get<std::string>() << "  "
                      << m->detail["manufacturer"].get<std::string>() << " " << m->detail["product"].get<std::string>()
                      << "\n";
        } else if (m->kind == "button") {
            std::cout << "button  " << m->detail["device"].get<std::string>() << "\n";
        } else {
            std::cout << "still   " << m->detail["device"].get<std::string>() << " "
                      << m->detail["path"].get<std::string>() << "\n";
        }
        // Flushed per message, since a reader on a pipe would otherwise wait for the buffer to
        // fill.
        std::cout.flush();
    }
    return 0;
}

// ---- ctrl: the raw form (unit, selector, bytes); the named form is in ctrl_command.cpp

}  // namespace

// Reads or writes one control given by unit and selector numbers, without the daemon's list of
// controls. All the words are counted and the numbers parsed before a client is made. The length
// comes from the camera where it answers: a write must match it, and a read uses it unless --len
// or the kind of request settles the length.
int runRawControl(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, {"--len", "--req"}, {});
    if (wantsHelp(line)) {
        return printHelp("ctrl");
    }
    const std::optional<std::string> action = line.word(0);
    if (!action || (*action != "get" && *action != "set")) {
        throw UsageError("ctrl takes get or set");
    }
    // DEVICE may be left out when one camera is attached: count the words.
    const bool set = *action == "set";
    // The count excludes the action word. "set 3 1 0a0b" gives 3 words, equal to `fixed`, so no
    // DEVICE and UNIT is word 1. "set CAM 3 1 0a0b" gives 4, one more than `fixed`, so word 1 is
    // the DEVICE and UNIT is word 2.
    const std::size_t fixed = set ? 3 : 2;  // UNIT SEL [BYTES]
    const std::size_t given = line.positional().size() - 1;
    if (given < fixed) {
        throw UsageError(set ? "ctrl set needs UNIT SEL BYTES" : "ctrl get needs UNIT SEL");
    }
    // The action and a DEVICE make the two extra words. Together with the minimum above this
    // leaves exactly two cases, with or without DEVICE.
    line.allowAtMost(fixed + 2);
    const bool hasDevice = given == fixed + 1;
    const std::size_t first = hasDevice ? 2 : 1;
    const int unit = static_cast<int>(parseNumber(*line.word(first), 0, 255, "UNIT"));
    const int selector = static_cast<int>(parseNumber(*line.word(first + 1), 0, 255, "SEL"));
    const std::optional<std::string> device = hasDevice ? line.word(1) : std::nullopt;

    orvel::DeviceHelperClient client;
    OpenedCamera camera(client, device);
    // The control's length (GET_LEN, two bytes little-endian), when the
    // camera answers it.
    auto controlLength = [&]() -> std::optional<int> {
        // kRequestFailed is taken as the camera not answering, and the length is then unknown.
        // Other errors, such as a camera that has gone, end the command.
        try {
            const std::vector<std::uint8_t> len = client.getControl(camera.id(), unit, selector, 2, orvel::kGetLen);
            if (len.size() == 2) {
                // Low byte first: the bytes 04 01 mean 4 + 256 = 260.
                return len[0] | (len[1] << 8);
            }
        } catch (const orvel::DeviceHelperError& e) {
            if (e.code() != orvel::ErrorCode::kRequestFailed) {
                throw;
            }
        }
        return std::nullopt;
    };

    if (set) {
        const std::vector<unsigned char> value = parseBytes(*line.word(first + 2));
        // A wrong length is reported here, with the right one named, before anything is written.
        // When the camera does not tell its length, the value is sent as given and the camera
        // decides.
        if (const std::optional<int> length = controlLength(); length && static_cast<int>(value.size()) != *length) {
            throw orvel::DeviceHelperError(orvel::ErrorCode::kInvalidArgument,
                                           "unit " + std::to_string(unit) + " selector " + std::to_string(selector) +
                                               " holds " + std::to_string(*length) +
                                               " bytes (GET_LEN) but the value has " + std::to_string(value.size()) +
                                               ": give exactly " + std::to_string(*length) + " bytes");
        }
        client.setControl(camera.id(), unit, selector, value);
        if (ctx.json) {
            printJson({{"device", camera.id()}, {"unit", unit}, {"selector", selector}, {"data", hexBytes(value, "")}});
        } else {
            std::cout << "set unit " << unit << " selector " << selector << " = " << hexBytes(value) << "\n";
        }
        return 0;
    }
    // Without --req the current value is read. Other requests are given by number, limited to the
    // range from kGetCur to kGetDef.
    const int request = static_cast<int>(line.number("--req", orvel::kGetCur, orvel::kGetCur, orvel::kGetDef));
    int length = 0;
    // The first case that applies wins: an explicit --len, then the two requests whose answers
    // have a fixed length, then what the camera says. Asking the camera comes last because it
    // costs a request and may fail; a learned length of 0 counts as no answer.
    if (line.has("--len")) {
        length = static_cast<int>(line.number("--len", 0, 1, 65535));
    } else if (request == orvel::kGetLen) {
        length = 2;
    } else if (request == orvel::kGetInfo) {
        length = 1;
    } else if (const std::optional<int> learned = controlLength(); learned && *learned > 0) {
        length = *learned;
    } else {
        throw orvel::DeviceHelperError(orvel::ErrorCode::kRequestFailed,
                                       "the camera does not answer GET_LEN for unit " + std::to_string(unit) +
                                           " selector " + std::to_string(selector) +
                                           ": check the unit and the selector, or give --len N");
    }
    const std::vector<std::uint8_t> data = client.getControl(camera.id(), unit, selector, length, request);
    if (ctx.json) {
        printJson({{"device", camera.id()},
                   {"unit", unit},
                   {"selector", selector},
                   {"request", request},
                   {"data", hexBytes(data, "")}});
    } else {
        std::cout << hexBytes(data) << "\n";
    }
    return 0;
}

namespace {

// ---- help pages

const char* const kVersionHelp = R"(NAME
    orvel-devicectl version - the versions of this program and of the daemon

SYNOPSIS
    orvel-devicectl [--json] version

DESCRIPTION
    Prints this program's version and asks the daemon for its own. With --json:
    {"client":"...","daemon":"..."}.
)";

const char* const kListHelp = R"(NAME
    orvel-devicectl list - the attached cameras

SYNOPSIS
    orvel-devicectl [--json] list

DESCRIPTION
    Lists the cameras the daemon sees: device id (the DEVICE argument of the
    other subcommands), vendor and product id, bus and address, manufacturer
    and product. With --json: the daemon's list, each camera with its
    "deviceId" added.
)";

const char* const kLeaseHelp = R"(NAME
    orvel-devicectl lease - the daemon's device lease

SYNOPSIS
    orvel-devicectl [--json] lease [query]
    orvel-devicectl [--json] lease acquire [DEVICE] [--transport T] [--hold S]
    orvel-devicectl [--json] lease confirm TOKEN
    orvel-devicectl [--json] lease release TOKEN

DESCRIPTION
    One client at a time may use a camera: opening a camera takes the daemon's
    device lease. query shows who holds it (device key, transport, state).
    acquire takes it for DEVICE's key and prints the token; the lease belongs
    to this process's connection and ends with it, so --hold S keeps it for S
    seconds (or until Ctrl-C). confirm and release act on a token of this
    connection only; another process's token is refused (status 1).
)";

const char* const kResolutionsHelp = R"(NAME
    orvel-devicectl resolutions - the frame sizes a camera offers

SYNOPSIS
    orvel-devicectl [--json] resolutions [DEVICE]

DESCRIPTION
    Opens DEVICE (the only camera when left out) and lists its sizes with the
    rate and format of each (format 7 MJPEG, 3 YUYV). The rate is the first
    one the camera lists for the size, the one it streams at. The daemon
    streams the MJPEG sizes; YUYV sizes are listed as the camera offers them.
)";

const char* const kStreamHelp = R"(NAME
    orvel-devicectl stream - stream a camera and count its frames

SYNOPSIS
    orvel-devicectl [--json] stream [DEVICE] [--size WxH] [--format MJPEG]
                                    [--fps N] [--strict] [--mjpeg]
                                    [--frames N] [--seconds S]
                                    [--snapshot FILE.png|FILE.jpg]

DESCRIPTION
    Opens DEVICE and streams it at --size (default 640x480), reading every
    frame from the daemon's frame channel: decoded BGR pixels, or with
    --mjpeg the camera's own JPEG frames. On a terminal a status line shows
    the count and rate; at the end a summary follows (with --json one object:
    device, format, width, height, frames, bytes, seconds, fps, missed,
    notices, ended). Runs for N frames, S seconds, or until Ctrl-C.

    The daemon streams the camera's MJPEG format (--format MJPEG, the
    default; the YUYV sizes a camera lists are not streamed). A size the
    camera does not list makes the daemon stream another one: a warning says
    so and names the size streamed; --strict makes that an error before the
    stream starts. The rate is the first one the camera lists for the size
    (see resolutions): --fps N only checks it and fails when the camera's
    rate is another.

    --snapshot saves the last frame as a PNG, or for a name ending in .jpg
    or .jpeg as a JPEG (with --mjpeg the camera's own JPEG, byte for byte).

EXIT STATUS
    0 when the stream ran and stopped; 1 when it could not start (lease busy,
    camera missing, a size or rate refused, ...), the camera went away or
    fewer than N frames came; 2 for a usage error.
)";

const char* const kStillHelp = R"(NAME
    orvel-devicectl still - save the camera's next still image

SYNOPSIS
    orvel-devicectl [--json] still [DEVICE] --dir D [--pair] [--size WxH]
                                   [--fps N] [--timeout S]

DESCRIPTION
    Streams DEVICE and has the daemon save the next still image the camera
    sends (its still button) under the directory D; with --pair the camera's
    pair of images. Prints each saved file. Waits up to --timeout S seconds
    (default 30) and fails (status 1) when no still came.
)";

const char* const kButtonHelp = R"(NAME
    orvel-devicectl button - report the camera's hardware button

SYNOPSIS
    orvel-devicectl [--json] button [DEVICE] [--count N] [--seconds S]

DESCRIPTION
    Has the daemon watch DEVICE's button and prints a line (with --json an
    object) per press, until N presses, S seconds or Ctrl-C. Status 1 when
    fewer than N presses came.

    Each line starts with the local time of the press, to the millisecond;
    each object has "time" (local time with its UTC offset, ISO 8601). With
    --json the first object, {"event":"watching",...}, comes once the daemon
    watches the button: a script may wait for it.
)";

const char* const kWatchHelp = R"(NAME
    orvel-devicectl watch - report cameras arriving and leaving

SYNOPSIS
    orvel-devicectl [--json] watch [--seconds S]

DESCRIPTION
    Starts the daemon's hot-plug monitor and prints every camera that arrives
    or leaves (and still images and button presses reported meanwhile), one
    line or JSON object each, until S seconds or Ctrl-C. Each line starts
    with the local time the notice came, to the millisecond; each object has
    "time" (local time with its UTC offset, ISO 8601). With --json the first
    object, {"event":"watching",...}, comes once the monitor runs and the
    notices reach this program: a script may wait for it before it plugs a
    camera in.

    The daemon sends all of its messages (hot-plug, frame notices, button
    presses, still images) to one client, daemon-wide: the one that last
    started a stream, switched a button watch on or off, or asked for a raw
    capture. This command becomes that client, so an application streaming
    meanwhile stops receiving its messages (its frames still arrive through
    the frame channel), and gets them back only when it starts a stream or a
    button watch again, not when this command ends. A note on standard error
    says so when a camera is in use.
)";

}  // namespace

// Looks the name up in the same table that lists the subcommands, so a name passed by a run
// function must be spelled as it is there. An unknown name prints nothing and returns 2, the
// status for a usage error.
int printHelp(const char* name)
{
    for (const Subcommand& s : subcommands()) {
        // Compared as std::string, since == on two char pointers would compare addresses and not
        // text.
        if (std::string(s.name) == name) {
            std::cout << s.help;
            return 0;
        }
    }
    return 2;
}

// The single table of subcommands: name, one-line summary, help page and function, in this order.
// printHelp searches it, so a new subcommand needs its entry here for its help page to be found.
const std::vector<Subcommand>& subcommands()
{
    // Built once, on the first call, and kept for the life of the process, so the returned
    // reference stays valid. The view entry exists only in a build with OV_DEVICECTL_VIEW, the
    // same condition that guards its header above; otherwise the names it uses would not be
    // declared.
    static const std::vector<Subcommand> list = {
        {"version", "this program's and the daemon's version", kVersionHelp, runVersion},
        {"list", "the attached cameras", kListHelp, runList},
        {"lease", "query, acquire, confirm or release the device lease", kLeaseHelp, runLease},
        {"resolutions", "the frame sizes a camera offers", kResolutionsHelp, runResolutions},
        {"stream", "stream a camera; count frames, save a snapshot", kStreamHelp, runStream},
        {"record", "record a camera's frames to a file or a pipe", kRecordHelp, runRecord},
        {"still", "save the camera's next still image", kStillHelp, runStill},
        {"ctrl", "list, read or write a camera's controls", kCtrlHelp, runCtrl},
        {"button", "report the camera's hardware button", kButtonHelp, runButton},
        {"watch", "report cameras arriving and leaving", kWatchHelp, runWatch},
#ifdef OV_DEVICECTL_VIEW
        {"view", "show a camera's live stream in a window", kViewHelp, runViewModule},
#endif
    };
    return list;
}

}  // namespace devicectl
