// bus_load_client: many client connections in one process, one thread each,
// for the bus benchmark and for the tests of the glue's bounds.
//
//   bus_load_client latency K SECONDS METHOD SAMPLES-FILE
//       every connection calls METHOD back to back for SECONDS (after one
//       warm-up call); the latency of every call, in microseconds, goes to
//       SAMPLES-FILE as text, one per line. Prints "done CALLS ERRORS".
//   bus_load_client idle K SAMPLES-FILE
//       every connection makes one GetVersion (its first call: the daemon
//       admits it) and keeps the connection; those latencies go to
//       SAMPLES-FILE. Prints "ready ERRORS", then waits until killed.
//   bus_load_client flood SECONDS introspect|control
//       one connection that never reads sends calls back to back for SECONDS
//       (Introspect, which needs no admission, or GetDeviceControl asking for
//       64 KiB), prints "flooded CALLS", then holds the connection, still not
//       reading, until killed.
//   bus_load_client stream DEVICE SECONDS [BYTES]
//       one connection starts streaming DEVICE (64x48 at 60 fps; each notice
//       with BYTES bytes of data, none by default), acknowledges its frame
//       notices, stops after SECONDS and prints "frames COUNT".

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_client.h"
#include "framework/bus_interface/bus_names.h"

namespace {

using Clock = std::chrono::steady_clock;
using ovtest::BusTestClient;

long micros(Clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void writeSamples(const std::string& path, const std::vector<std::vector<long>>& samples)
{
    std::ofstream out(path);
    for (const auto& perConnection : samples) {
        for (const long sample : perConnection) {
            out << sample << '\n';
        }
    }
}

int latency(int connections, int seconds, const std::string& method, const std::string& samplesFile)
{
    std::vector<std::unique_ptr<BusTestClient>> clients;
    for (int i = 0; i < connections; ++i) {
        // Not reading: each thread's synchronous call reads its own reply.
        clients.push_back(std::make_unique<BusTestClient>(false));
    }
    std::vector<std::vector<long>> samples(connections);
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            BusTestClient& client = *clients[i];
            errors += !client.call(method).ok;
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const bool ok = client.call(method).ok;
                samples[i].push_back(micros(Clock::now() - t0));
                errors += !ok;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    writeSamples(samplesFile, samples);
    std::size_t calls = 0;
    for (const auto& s : samples) {
        calls += s.size();
    }
    std::printf("done %zu %ld\n", calls, errors.load());
    return 0;
}

int idle(int connections, const std::string& samplesFile)
{
    std::vector<std::unique_ptr<BusTestClient>> clients;
    std::vector<std::vector<long>> samples(1);
    long errors = 0;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<BusTestClient>(false));
        const auto t0 = Clock::now();
        errors += !clients.back()->call(ov::bus::methods::kGetVersion).ok;
        samples[0].push_back(micros(Clock::now() - t0));
    }
    writeSamples(samplesFile, samples);
    std::printf("ready %ld\n", errors);
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

int flood(int seconds, const std::string& what)
{
    BusTestClient client(false);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    long calls = 0;
    // 2000 calls a second: enough to fill any queue within a second, few
    // enough that the bus's own line for each call it refuses (the caller's
    // pending replies are bounded) does not drown the machine.
    while (Clock::now() < end) {
        for (int i = 0; i < 20; ++i) {
            sdbus::MethodCall call = what == "introspect"
                                         ? client.newCallOn("org.freedesktop.DBus.Introspectable", "Introspect")
                                         : client.newCall(ov::bus::methods::kGetDeviceControl);
            if (what != "introspect") {
                call << std::string("x") << int32_t(1) << int32_t(2) << int32_t(64 << 10) << int32_t(0x81);
            }
            try {
                client.sendAsync(call, [](BusTestClient::Reply&) {});
                ++calls;
            } catch (const sdbus::Error&) {
                // sd-bus's own bound on what it queues: sent later, or never.
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("flooded %ld\n", calls);
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

int stream(const std::string& device, int seconds, int bytes)
{
    BusTestClient client;
    if (!client.call(ov::bus::methods::kStartStreaming, device, 64, 48, 60, bytes).ok) {
        std::printf("frames -1\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    client.call(ov::bus::methods::kStopStreaming, device);
    std::printf("frames %zu\n", client.frameCount());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "latency") {
        return latency(std::stoi(args[1]), std::stoi(args[2]), args[3], args[4]);
    }
    if (args.size() == 3 && args[0] == "idle") {
        return idle(std::stoi(args[1]), args[2]);
    }
    if (args.size() == 3 && args[0] == "flood") {
        return flood(std::stoi(args[1]), args[2]);
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "stream") {
        return stream(args[1], std::stoi(args[2]), args.size() == 4 ? std::stoi(args[3]) : 0);
    }
    std::fprintf(stderr, "usage: see the head of bus_load_client.cpp\n");
    return 2;
}
