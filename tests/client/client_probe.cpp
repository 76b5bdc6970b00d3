// A client application on the client library, for the tests of what only a
// program can show: the daemon's own answer text, and a stream's close from
// the holding thread and from another thread. Run from a root-owned copy
// (the daemon admits installed programs only). Prints one line per finding;
// exit status 0 when every step went as it should.
//
//   client_probe enumerate        the daemon's device list as it came
//   client_probe close-held       close() while a frame is held, then while
//                                 another thread waits in next()

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "orvel/device_helper_client.h"
#include "orvel/frame_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A close that hangs must fail the test, not stall it: the watchdog ends
// the process with status 3.
void watchdog(std::future<void> done, const char* what)
{
    if (done.wait_for(10s) != std::future_status::ready) {
        std::printf("deadlock in %s\n", what);
        std::fflush(stdout);
        _exit(3);
    }
}

int closeHeld(orvel::DeviceHelperClient& client)
{
    const std::vector<orvel::DeviceInfo> devices = client.enumerateDevices();
    if (devices.size() != 1) {
        std::printf("expected one camera, found %zu\n", devices.size());
        return 1;
    }
    const std::string id = client.openDevice(devices[0].vid, devices[0].pid, devices[0].serial);

    // 1. The reading thread holds a frame and closes.
    {
        std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {});
        const orvel::Frame* frame = stream->next(10s);
        if (frame == nullptr) {
            std::printf("no frame\n");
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
        std::printf("held-close ms=%ld ended=%d readable=%d\n", ms, ended ? 1 : 0, again == first ? 1 : 0);
        if (!ended) {
            return 1;
        }
    }
    // 2. Another thread closes while the reading thread waits in next().
    {
        std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, {});
        if (stream->next(10s) == nullptr) {
            std::printf("no frame after restart\n");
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
        std::printf("waiting-close ms=%ld state=%d\n", ms, static_cast<int>(stream->state()));
    }
    client.closeDevice(id);
    std::printf("ok\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    try {
        orvel::DeviceHelperClient client;
        if (what == "enumerate") {
            std::cout << client.enumerateDevicesJson() << std::endl;
            return 0;
        }
        if (what == "close-held") {
            return closeHeld(client);
        }
        std::cerr << "usage: client_probe enumerate|close-held\n";
        return 2;
    } catch (const orvel::DeviceHelperError& e) {
        std::cout << "error " << orvel::errorCodeName(e.code()) << ": " << e.what() << std::endl;
        return 1;
    }
}
