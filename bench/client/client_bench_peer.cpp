// client_bench_peer: the client side of client_bench, run from an installed
// (root-owned) copy so that the daemon admits it.
//
//   client_bench_peer library SECONDS
//       Opens the first camera through liborvel-device-client, streams it at
//       1920x1080 (MJPEG decoded to BGR), reads every frame for one second
//       of warm-up and then SECONDS more, and prints
//       "frames N seconds T" for the measured part and "notices K", the
//       frame notices of the whole stream.
//   client_bench_peer enumerate N
//       A bare sdbus-c++ connection calls EnumerateDevices once (the
//       connection's first call: the daemon admits it) and then N times;
//       prints "first US" and "calls US US ...", each call's round trip.
//
// Each frame is looked at as bus_test_client's reader looks at it (its bytes
// with a stride up to the first one that is not 0), so that the two readers
// of the benchmark do the same work and the difference is the library's.

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "framework/bus_interface/bus_names.h"
#include "orvel/device_helper_client.h"
#include "orvel/frame_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSampleStride = 61;  // as bus_test_client's reader

int library(double seconds)
{
    orvel::DeviceHelperClient client;
    const std::vector<orvel::DeviceInfo> devices = client.enumerateDevices();
    if (devices.empty()) {
        std::fprintf(stderr, "no camera\n");
        return 1;
    }
    const orvel::DeviceInfo& d = devices.front();
    const std::string id = client.openDevice(d.vid, d.pid, d.serial);
    std::unique_ptr<orvel::FrameStream> stream =
        client.startStream(id, {.width = 1920, .height = 1080, .fps = 30, .format = orvel::kFormatMjpeg});
    volatile unsigned sink = 0;
    auto readFor = [&](Clock::duration length) {
        std::uint64_t frames = 0;
        const auto until = Clock::now() + length;
        while (Clock::now() < until) {
            const orvel::Frame* frame = stream->next(std::chrono::milliseconds(200));
            if (frame == nullptr) {
                if (stream->state() != orvel::FrameStream::State::kStreaming) {
                    break;
                }
                continue;
            }
            // As bus_test_client's reader: up to the first byte that is not 0.
            for (std::size_t k = 0; k < frame->bytes.size(); k += kSampleStride) {
                if (frame->bytes[k] != 0) {
                    sink = sink + 1;
                    break;
                }
            }
            ++frames;
        }
        return frames;
    };
    readFor(std::chrono::seconds(1));
    const auto start = Clock::now();
    const std::uint64_t frames =
        readFor(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t notices = stream->noticesReceived();
    stream.reset();
    client.closeDevice(id);
    std::printf("frames %llu seconds %.3f notices %llu\n", static_cast<unsigned long long>(frames), elapsed,
                static_cast<unsigned long long>(notices));
    return 0;
}

int enumerate(int count)
{
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
    std::unique_ptr<sdbus::IProxy> proxy =
        sdbus::createProxy(*connection, std::string(ov::bus::kBusName), std::string(ov::bus::kObjectPath));
    auto call = [&] {
        const auto start = Clock::now();
        std::string json;
        proxy->callMethod(std::string(ov::bus::methods::kEnumerateDevices))
            .onInterface(std::string(ov::bus::kServiceInterface))
            .storeResultsTo(json);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    std::printf("first %.0f\ncalls", call());
    for (int i = 0; i < count; ++i) {
        std::printf(" %.0f", call());
    }
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 3 && std::strcmp(argv[1], "library") == 0) {
            return library(std::atof(argv[2]));
        }
        if (argc == 3 && std::strcmp(argv[1], "enumerate") == 0) {
            return enumerate(std::atoi(argv[2]));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "client_bench_peer: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: client_bench_peer library SECONDS | enumerate N\n");
    return 2;
}
