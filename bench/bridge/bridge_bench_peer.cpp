// bridge_bench_peer: the bridge's frame path alone, and a reader of the
// frame channel that does what the bridge does to a frame without PipeWire.
// Run from a root-owned copy: the daemon admits installed programs only.
//
//   bridge_bench_peer node SERIAL WIDTHxHEIGHT SECONDS
//     One camera's node (CameraNode, "orvel-camera.bench") fed by one camera
//     stream (FrameFeed), as the bridge composes them, with a sink in between
//     that notes when each frame reached the bridge: "taken seq=S at=NS
//     took=NS" (steady clock; took: until the frame was copied and its slot
//     given back) for every frame sent on. A consumer's dequeue time for the
//     same seq less `at` is the bridge's added latency. Waits for a consumer,
//     streams the camera (04fc:5a01, the serial given) as BGR for SECONDS.
//   bridge_bench_peer read SERIAL WIDTHxHEIGHT SECONDS
//     Reads the camera's BGR stream through the client library and copies
//     every frame out of the slot before giving it back (the bridge's one
//     copy), a second of warm-up, then SECONDS counted: "read frames=N
//     seconds=S".

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/bridge/camera_node.h"
#include "client/bridge/frame_feed.h"
#include "client/bridge/pipewire_session.h"
#include "orvel/device_helper_client.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Notes the moment each frame reaches the sink, then hands it on.
class TimingSink : public bridge::FrameSink {
public:
    explicit TimingSink(bridge::FrameSink& next) : next_(next) { }
    bridge::Delivery deliver(const bridge::FrameView& frame, const std::function<void()>& copied) override
    {
        const std::int64_t at = steadyNs();
        std::int64_t copiedAt = 0;
        const bridge::Delivery result = next_.deliver(frame, [&] {
            copiedAt = steadyNs();
            copied();
        });
        if (result == bridge::Delivery::kDelivered) {
            std::printf("taken seq=%llu at=%lld took=%lld\n", static_cast<unsigned long long>(frame.sequence),
                        static_cast<long long>(at), static_cast<long long>(copiedAt - at));
        }
        return result;
    }

private:
    bridge::FrameSink& next_;
};

int readStream(const std::string& serial, int width, int height, double seconds)
{
    orvel::DeviceHelperClient client;
    const std::string id = client.openDevice(0x04FC, 0x5A01, serial);
    const bridge::VideoMode mode{bridge::FrameKind::kBgr, width, height, 30};
    std::unique_ptr<orvel::FrameStream> stream = client.startStream(id, bridge::streamOptionsFor(mode));
    std::vector<std::uint8_t> copy(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    const Clock::time_point counting = Clock::now() + std::chrono::seconds(1);
    const Clock::time_point end =
        counting + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long frames = 0;
    while (Clock::now() < end) {
        const orvel::Frame* frame = stream->next(std::chrono::milliseconds(200));
        if (frame == nullptr) {
            continue;
        }
        std::memcpy(copy.data(), frame->bytes.data(), std::min(copy.size(), frame->bytes.size()));
        stream->release();
        frames += Clock::now() >= counting ? 1 : 0;
    }
    stream.reset();
    client.closeDevice(id);
    std::printf("read frames=%ld seconds=%.3f\n", frames, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 0, height = 0;
    const std::string command = argc == 5 ? argv[1] : "";
    if ((command != "node" && command != "read") || std::sscanf(argv[3], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "usage: bridge_bench_peer node|read SERIAL WIDTHxHEIGHT SECONDS\n");
        return 2;
    }
    const std::string serial = argv[2];
    const double seconds = std::atof(argv[4]);
    try {
        if (command == "read") {
            return readStream(serial, width, height, seconds);
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<bridge::NodeDemand> demand;
        bridge::PipeWireSession pipewire("bridge_bench_peer", [](const std::string&) { std::_Exit(3); });
        orvel::DeviceHelperClient client;

        orvel::DeviceInfo camera;
        camera.vid = 0x04FC;
        camera.pid = 0x5A01;
        camera.serial = serial;
        bridge::NodeIdentity identity{"orvel-camera.bench", "bench camera", "bench camera", camera.deviceId()};
        const bridge::VideoMode mode{bridge::FrameKind::kBgr, width, height, 30};
        bridge::CameraNode node(pipewire, identity, {mode}, [&](const bridge::NodeDemand& d) {
            std::lock_guard<std::mutex> lock(mutex);
            demand = d;
            changed.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return demand && demand->running; });
        }
        TimingSink timing(node);
        const std::string id = client.openDevice(camera.vid, camera.pid, serial);
        const std::int64_t startMs = steadyNs() / 1000000;
        bridge::FrameFeed feed(client.startStream(id, bridge::streamOptionsFor(mode)), mode, startMs, timing, [] {});
        std::printf("streaming\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        feed.stop();
        client.closeDevice(id);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bridge_bench_peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
