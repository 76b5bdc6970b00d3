// A client application on the client library, for the tests of what only a
// program can show: the daemon's own answer text, a stream's close from the
// holding thread and from another thread, the frame notices of a long
// stream, the daemon or the bus going away under a running stream, and what
// reaches the application's listener. Run from a root-owned copy (the daemon
// admits installed programs only). Prints one line per finding; exit status
// 0 when every step went as it should, 1 when the library reported an error
// ("error CODE: MESSAGE" is printed).
//
//   client_probe enumerate        the daemon's device list as it came
//   client_probe close-held       close() while a frame is held, then while
//                                 another thread waits in next()
//   client_probe version          "ready", then on a line of standard input
//                                 the daemon's version ("version V")
//   client_probe notices N        streams the only camera until N frames
//                                 came: "notices frames=F notices=M
//                                 zero=Z decreases=D first=T0 last=T1"
//                                 (timestamps of the frames, in ms)
//   client_probe restart N        streams until the stream ends by itself
//                                 ("streaming notices=M" once 24 notices
//                                 came, then "ended STATE"), then on
//                                 a line of standard input opens the camera
//                                 again with the same client and reads N
//                                 frames ("notices ..." as above)
//   client_probe bus-lost         streams until the stream ends by itself,
//                                 then calls the daemon: "ended STATE",
//                                 "after CODE"
//   client_probe listen           opens, streams and watches hot-plug,
//                                 prints "listening UNIQUE-NAME" and then
//                                 every client message ("hotplug ADDED ID",
//                                 "still ID PATH", "button ID"); standard
//                                 input: "state" prints "state STATE
//                                 frames=F notices=N"; end of input ends it

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "orvel/device_helper_client.h"
#include "orvel/frame_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex outputMutex;  // one line at a time from the probe's threads

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

const char* stateName(orvel::FrameStream::State state)
{
    switch (state) {
    case orvel::FrameStream::State::kStreaming:
        return "streaming";
    case orvel::FrameStream::State::kClosed:
        return "closed";
    case orvel::FrameStream::State::kCameraGone:
        return "camera-gone";
    case orvel::FrameStream::State::kDaemonGone:
        return "daemon-gone";
    }
    return "unknown";
}

// A close that hangs must fail the test, not stall it: the watchdog ends
// the process with status 3.
void watchdog(std::future<void> done, const char* what)
{
    if (done.wait_for(10s) != std::future_status::ready) {
        say("deadlock in %s\n", what);
        _exit(3);
    }
}

bool waitForInputLine()
{
    std::string line;
    return static_cast<bool>(std::getline(std::cin, line));
}

std::string openOnlyCamera(orvel::DeviceHelperClient& client)
{
    const std::vector<orvel::DeviceInfo> devices = client.enumerateDevices();
    if (devices.size() != 1) {
        throw std::runtime_error("expected one camera, found " + std::to_string(devices.size()));
    }
    return client.openDevice(devices[0].vid, devices[0].pid, devices[0].serial);
}

// Waits until the stream ends by itself; its state then.
orvel::FrameStream::State untilEnded(orvel::FrameStream& stream)
{
    while (stream.next(1s) != nullptr || stream.state() == orvel::FrameStream::State::kStreaming) {
    }
    return stream.state();
}

int closeHeld(orvel::DeviceHelperClient& client)
{
    const std::string id = openOnlyCamera(client);

    // 1. The reading thread holds a frame and closes.
    {
        std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {});
        const orvel::Frame* frame = stream->next(10s);
        if (frame == nullptr) {
            say("no frame\n");
            return 1;
        }
        const std::uint8_t first = frame->bytes[0];
        std::promise<void> closed;
        std::thread guard(watchdog, closed.get_future(), "close while holding");
        const auto start = Clock::now();
        stream->close();
        const long ms = msSince(start);
        closed.set_value();
        guard.join();
        // The held bytes stay readable after the close.
        volatile std::uint8_t again = frame->bytes[0];
        const bool ended = stream->next(100ms) == nullptr && stream->state() == orvel::FrameStream::State::kClosed;
        say("held-close ms=%ld ended=%d readable=%d\n", ms, ended ? 1 : 0, again == first ? 1 : 0);
        if (!ended) {
            return 1;
        }
    }
    // 2. Another thread closes while the reading thread waits in next().
    {
        std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {});
        if (stream->next(10s) == nullptr) {
            say("no frame after restart\n");
            return 1;
        }
        Clock::time_point closedAt;
        std::thread closer([&] {
            std::this_thread::sleep_for(200ms);
            closedAt = Clock::now();
            stream->close();
        });
        std::promise<void> returned;
        std::thread guard(watchdog, returned.get_future(), "next while another thread closes");
        // Keep reading until the stream ends: each next() gives the last
        // frame back.
        while (stream->next(60s) != nullptr) {
        }
        const Clock::time_point returnedAt = Clock::now();
        returned.set_value();
        guard.join();
        closer.join();
        const long ms =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - closedAt).count());
        say("waiting-close ms=%ld state=%d\n", ms, static_cast<int>(stream->state()));
    }
    client.closeDevice(id);
    say("ok\n");
    return 0;
}

// Reads `wanted` frames (30 s at most), then gives the notices of the last
// ones a moment to arrive, and reports frames, notices and the frames'
// timestamps.
int countNotices(orvel::DeviceHelperClient& client, const std::string& id, std::uint64_t wanted)
{
    std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {});
    std::uint64_t frames = 0, zero = 0, decreases = 0;
    std::int64_t first = 0, last = 0;
    const auto until = Clock::now() + 30s;
    while (frames < wanted && Clock::now() < until) {
        const orvel::Frame* frame = stream->next(1s);
        if (frame == nullptr) {
            if (stream->state() != orvel::FrameStream::State::kStreaming) {
                break;
            }
            continue;
        }
        ++frames;
        if (frame->timestampMs == 0) {
            ++zero;
            continue;
        }
        if (first == 0) {
            first = frame->timestampMs;
        }
        decreases += frame->timestampMs < last ? 1 : 0;
        last = frame->timestampMs;
    }
    stream->release();
    const auto settle = Clock::now() + 2s;
    while (stream->noticesReceived() < frames && Clock::now() < settle) {
        std::this_thread::sleep_for(10ms);
    }
    say("notices frames=%llu notices=%llu zero=%llu decreases=%llu first=%lld last=%lld state=%s\n",
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(stream->noticesReceived()),
        static_cast<unsigned long long>(zero), static_cast<unsigned long long>(decreases),
        static_cast<long long>(first), static_cast<long long>(last), stateName(stream->state()));
    return frames == wanted ? 0 : 1;
}

constexpr std::uint64_t kNoticesBeforeRestart = 24;

int restart(orvel::DeviceHelperClient& client, std::uint64_t wanted)
{
    {
        const std::string id = openOnlyCamera(client);
        std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {});
        // Notices of this daemon first: the next daemon counts its own from 0.
        const auto until = Clock::now() + 20s;
        while (stream->noticesReceived() < kNoticesBeforeRestart && Clock::now() < until) {
            stream->next(1s);
        }
        say("streaming notices=%llu\n", static_cast<unsigned long long>(stream->noticesReceived()));
        say("ended %s\n", stateName(untilEnded(*stream)));
    }
    if (!waitForInputLine()) {
        return 1;
    }
    // The daemon is back: the same client object opens and streams again.
    const std::string id = openOnlyCamera(client);
    return countNotices(client, id, wanted);
}

int busLost(orvel::DeviceHelperClient& client)
{
    const std::string id = openOnlyCamera(client);
    std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {});
    if (stream->next(10s) == nullptr) {
        say("no frame\n");
        return 1;
    }
    say("streaming\n");
    say("ended %s\n", stateName(untilEnded(*stream)));
    stream.reset();
    try {
        client.version();
        say("after answered\n");
    } catch (const orvel::DeviceHelperError& e) {
        say("after %s: %s\n", orvel::errorCodeName(e.code()), e.what());
    }
    return 0;
}

// Prints every client message the library hands to the application.
class PrintingListener : public orvel::DeviceHelperListener {
public:
    void onDeviceHotplug(const orvel::HotplugEvent& e) override
    {
        orvel::DeviceInfo d;
        d.vid = e.vid;
        d.pid = e.pid;
        d.serial = e.serial;
        say("hotplug %s %s\n", e.added ? "added" : "removed", d.deviceId().c_str());
    }
    void onStillImageSaved(const std::string& deviceId, int, const std::string& path) override
    {
        say("still %s %s\n", deviceId.c_str(), path.c_str());
    }
    void onHardButtonPressed(const std::string& deviceId) override { say("button %s\n", deviceId.c_str()); }
};

int listen(orvel::DeviceHelperClient& client)
{
    PrintingListener listener;
    client.setListener(&listener);
    const std::string id = openOnlyCamera(client);
    std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {});
    if (!client.startHotplugMonitor()) {
        say("no hot-plug monitor\n");
        return 1;
    }
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            if (stream->next(100ms) != nullptr) {
                frames.fetch_add(1);
            } else if (stream->state() != orvel::FrameStream::State::kStreaming) {
                return;
            }
        }
    });
    say("listening %s\n", client.uniqueName().c_str());
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "state") {
            say("state %s frames=%llu notices=%llu\n", stateName(stream->state()),
                static_cast<unsigned long long>(frames.load()),
                static_cast<unsigned long long>(stream->noticesReceived()));
        }
    }
    stop.store(true);
    reader.join();
    client.setListener(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    const std::uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    try {
        orvel::DeviceHelperClient client;
        if (what == "enumerate") {
            std::cout << client.enumerateDevicesJson() << std::endl;
            return 0;
        }
        if (what == "close-held") {
            return closeHeld(client);
        }
        if (what == "version") {
            say("ready\n");
            if (!waitForInputLine()) {
                return 1;
            }
            say("version %s\n", client.version().c_str());
            return 0;
        }
        if (what == "notices" && count > 0) {
            return countNotices(client, openOnlyCamera(client), count);
        }
        if (what == "restart" && count > 0) {
            return restart(client, count);
        }
        if (what == "bus-lost") {
            return busLost(client);
        }
        if (what == "listen") {
            return listen(client);
        }
        std::cerr << "usage: client_probe enumerate|close-held|version|notices N|restart N|bus-lost|listen\n";
        return 2;
    } catch (const orvel::DeviceHelperError& e) {
        say("error %s: %s\n", orvel::errorCodeName(e.code()), e.what());
        return 1;
    } catch (const std::exception& e) {
        say("failure: %s\n", e.what());
        return 1;
    }
}
