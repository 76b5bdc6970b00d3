// bridge_bench: what orvel-camera-bridge costs, against baselines measured in
// the same run (the daemon's executable on a private system bus under the
// camera emulator, Debian's pipewire and wireplumber in a private runtime
// directory).
//
//   bridge_bench [--only throughput|latency] [--seconds S] [--rounds R]
//
//  * throughput: frames per second a PipeWire consumer (bridge_camera_consumer)
//    receives from the bridge at 1920x1080 BGR with the camera sending as fast
//    as it can, against two readers of the frame channel without PipeWire:
//    one that copies every frame out of the slot before giving it back
//    (bridge_bench_peer read: what the bridge does to a frame, less PipeWire)
//    and a bare one that only samples a few bytes (bus_test_client's); R
//    rounds of S seconds, the three taking turns. Goal: at least 0.95 of the
//    copying reader. The daemon's one slot drops every frame that finds it
//    taken, so any reader that copies a frame costs the stream the copy's
//    time; the bare reader's figure shows that cost. In the same rounds: the bridge process's CPU time per frame
//    it delivered (all its threads, from /proc/PID/stat) as a
//    fraction of one TurboJPEG decode of the camera's frame (measured here, in
//    this process). Goal: at most 0.15.
//  * latency: the bridge's frame path (bridge_bench_peer: CameraNode fed by
//    FrameFeed, as the bridge composes them) with the camera at 30 fps: time
//    from a frame's arrival at the bridge to its buffer's dequeue by the
//    consumer, matched by sequence number. Goals: p50 at most 1 ms, p99 at
//    most 5 ms.
//
// Root only. Built and run by bench/bridge/run.sh.

#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cli_process.h"
#include "fixture/virtual_camera.h"
#include "installed_programs.h"
#include "pipewire_desktop.h"
#include "private_system_bus.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovtest::ChildProcess;
using ovtest::PipeWireDesktop;

constexpr const char* kFastSerial = "BENCHFAST";
constexpr const char* kPacedSerial = "BENCH30";

struct Options {
    std::string only;
    double seconds = 5;
    int rounds = 3;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::optional<double> numberAfter(const std::string& text, const std::string& key, std::size_t from = 0)
{
    const std::size_t at = text.find(key, from);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::atof(text.c_str() + at + key.size());
}

// CPU time of a process, every thread it ran (also those that have ended),
// in nanoseconds: utime and stime of /proc/PID/stat.
double processCpuNs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3,
    // utime field 14, stime field 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::atof(field.c_str());
        } else if (index == 15) {
            stime = std::atof(field.c_str());
            break;
        }
    }
    return (utime + stime) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One TurboJPEG decode to BGR of `jpeg`, CPU time per decode in nanoseconds.
double decodeCpuNs(const std::vector<uint8_t>& jpeg, int runs)
{
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace);
    std::vector<unsigned char> bgr(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int i = 0; i < runs; ++i) {
        tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace);
        tjDecompress2(tj, jpeg.data(), jpeg.size(), bgr.data(), width, width * 3, height, TJPF_BGR, TJFLAG_FASTDCT);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    tjDestroy(tj);
    return (static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 + static_cast<double>(end.tv_nsec - start.tv_nsec)) /
           runs;
}

class Bench {
public:
    explicit Bench(const Options& options) : options_(options)
    {
        bridge_ = installed_.install(OV_CAMERA_BRIDGE);
        peer_ = installed_.install(OV_BRIDGE_BENCH_PEER);
        consumer_ = installed_.install(OV_CAMERA_CONSUMER);
        bareClient_ = installed_.install(OV_BUS_TEST_CLIENT);
        cli_ = installed_.install(OV_DEVICECTL);

        // The camera's frames: JPEGs like a camera's, decoded here for the
        // baseline and sent by the camera in turn.
        jpegs_ = vcamtest::writeJpegFiles(frames_.path(), 4, 1920, 1080);
        ovtest::CameraSpec fast;
        ovtest::FormatSpec mjpeg;
        mjpeg.frames = {{1920, 1080, {ovtest::intervalForFps(30)}}};
        fast.formats = {mjpeg};
        fast.serial = kFastSerial;
        fast.pacing = ovtest::Pacing::AsFastAsPossible;
        fast.source.kind = ovtest::FrameSourceKind::Directory;
        fast.source.directory = frames_.str();
        vcam_.add(fast);
        ovtest::CameraSpec paced = fast;
        paced.serial = kPacedSerial;
        paced.pacing = ovtest::Pacing::FrameInterval;
        vcam_.add(paced);

        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{OV_DAEMON, "--log-dir", logs_.str()});
        const auto deadline = Clock::now() + 20s;
        while (!leaseFree()) {
            if (Clock::now() > deadline) {
                throw std::runtime_error("the daemon does not answer");
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~Bench()
    {
        daemon_->signal(SIGTERM);
        daemon_->finish();
    }

    void throughput()
    {
        std::printf("== throughput: 1920x1080 MJPEG->BGR, camera as fast as it can, %d rounds of %.0f s\n",
                    options_.rounds, options_.seconds);
        const double decodeNs = decodeCpuNs(jpegs_.front(), 100);
        std::printf("  one TurboJPEG decode of the camera's frame: %.2f ms CPU\n", decodeNs / 1e6);
        std::unique_ptr<ChildProcess> bridge = startBridge();
        std::vector<double> viaBridge, copying, bare, ratios, bareRatios, cpuShares;
        for (int round = 0; round < options_.rounds; ++round) {
            // The three take turns, each round in another order, so that
            // drift favours none.
            double pipewire = 0, copied = 0, raw = 0, cpuPerFrame = 0;
            for (int turn = 0; turn < 3; ++turn) {
                switch ((turn + round) % 3) {
                case 0:
                    pipewire = pipewireRun(bridge->pid(), cpuPerFrame);
                    break;
                case 1:
                    copied = copyingRun();
                    break;
                case 2:
                    raw = bareRun();
                    break;
                }
            }
            std::printf("  round %d: PipeWire consumer %.1f fps; copying reader %.1f fps, ratio %.3f; bare reader %.1f "
                        "fps, ratio %.3f; bridge CPU %.3f ms per frame = %.3f of a decode\n",
                        round + 1, pipewire, copied, pipewire / copied, raw, pipewire / raw, cpuPerFrame / 1e6,
                        cpuPerFrame / decodeNs);
            std::fflush(stdout);
            viaBridge.push_back(pipewire);
            copying.push_back(copied);
            bare.push_back(raw);
            ratios.push_back(pipewire / copied);
            bareRatios.push_back(pipewire / raw);
            cpuShares.push_back(cpuPerFrame / decodeNs);
        }
        bridge->signal(SIGTERM);
        bridge->finish();
        std::printf("  median: consumer %.1f fps, copying reader %.1f fps, bare reader %.1f fps\n",
                    percentile(viaBridge, 0.5), percentile(copying, 0.5), percentile(bare, 0.5));
        std::printf("  consumer / copying reader: p50 %.3f (min %.3f)  goal >= 0.95\n", percentile(ratios, 0.5),
                    *std::min_element(ratios.begin(), ratios.end()));
        std::printf("  consumer / bare reader (no copy): p50 %.3f (min %.3f)\n", percentile(bareRatios, 0.5),
                    *std::min_element(bareRatios.begin(), bareRatios.end()));
        std::printf("  bridge CPU per frame / decode: p50 %.3f (max %.3f)  goal <= 0.15\n", percentile(cpuShares, 0.5),
                    *std::max_element(cpuShares.begin(), cpuShares.end()));
    }

    void latency()
    {
        const double seconds = std::max(options_.seconds * options_.rounds, 10.0);
        std::printf("== latency: frame at the bridge -> buffer dequeued by the consumer, 1920x1080 BGR at 30 fps, "
                    "%.0f s\n",
                    seconds);
        waitUntilCameraFree();
        ChildProcess peer({peer_, "node", kPacedSerial, "1920x1080", std::to_string(seconds)}, clientUnset(),
                          desktop_.environment());
        ChildProcess consumer({consumer_, "--target", "orvel-camera.bench", "--format", "bgr", "--size", "1920x1080",
                               "--frames", "100000", "--timeout", std::to_string(seconds + 10)},
                              clientUnset(), desktop_.environment());
        std::map<unsigned long long, long long> taken;
        std::vector<double> holds;
        const auto [peerStatus, peerOut] = peer.finish();
        if (peerStatus != 0) {
            throw std::runtime_error("bridge_bench_peer failed: " + peerOut);
        }
        std::istringstream peerLines(peerOut);
        for (std::string line; std::getline(peerLines, line);) {
            unsigned long long seq = 0;
            long long at = 0, took = 0;
            if (std::sscanf(line.c_str(), "taken seq=%llu at=%lld took=%lld", &seq, &at, &took) == 3) {
                taken[seq] = at;
                holds.push_back(static_cast<double>(took) / 1e6);
            }
        }
        consumer.signal(SIGTERM);
        const auto [status, out] = consumer.finish();
        std::vector<double> latencies;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            unsigned long long seq = 0, hash = 0;
            long long pts = 0, at = 0;
            size_t bytes = 0;
            if (std::sscanf(line.c_str(), "frame seq=%llu pts=%lld bytes=%zu hash=%llx at=%lld", &seq, &pts, &bytes,
                            &hash, &at) == 5 &&
                taken.count(seq) != 0) {
                latencies.push_back(static_cast<double>(at - taken[seq]) / 1e6);
            }
        }
        if (latencies.size() < 30) {
            throw std::runtime_error("too few frames matched (" + std::to_string(latencies.size()) + "): " + out);
        }
        std::printf("  %zu frames: p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms  goals p50 <= 1, p99 <= 5\n",
                    latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.9),
                    percentile(latencies, 0.99), *std::max_element(latencies.begin(), latencies.end()));
        std::printf("  the frame's copy into its buffer (the slot is the daemon's again after it): p50 %.3f ms  p99 "
                    "%.3f ms\n",
                    percentile(holds, 0.5), percentile(holds, 0.99));
    }

private:
    static std::vector<std::string> clientUnset() { return PipeWireDesktop::emulatorVariables(); }

    bool leaseFree()
    {
        const ovtest::CliProcess::Result r = ovtest::CliProcess::run({cli_, "--json", "lease", "query"}, 10s);
        return r.status == 0 && r.out.rfind("{}", 0) == 0;
    }
    void waitUntilCameraFree()
    {
        const auto deadline = Clock::now() + 10s;
        while (!leaseFree() && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }

    std::unique_ptr<ChildProcess> startBridge()
    {
        auto bridge =
            PipeWireDesktop::startLogged({bridge_}, logs_.str() + "/bridge.log", clientUnset(), desktop_.environment());
        if (!desktop_.waitForNode(std::string("orvel-camera.04fc_5a01_") + kFastSerial, true, 20s)) {
            throw std::runtime_error("the bridge published no node");
        }
        return bridge;
    }

    // The consumer's frames per second; `cpuPerFrame`: the bridge's CPU
    // nanoseconds per frame meanwhile.
    double pipewireRun(pid_t bridgePid, double& cpuPerFrame)
    {
        waitUntilCameraFree();
        const double cpuBefore = processCpuNs(bridgePid);
        ChildProcess consumer({consumer_, "--target", std::string("orvel-camera.04fc_5a01_") + kFastSerial, "--format",
                               "bgr", "--size", "1920x1080", "--frames", "1000000", "--timeout",
                               std::to_string(options_.seconds), "--quiet", "1"},
                              clientUnset(), desktop_.environment());
        const auto [status, out] = consumer.finish();
        // The bridge stops the stream at once; its CPU meanwhile is the run's.
        waitUntilCameraFree();
        const double cpu = processCpuNs(bridgePid) - cpuBefore;
        // The bridge's own account of the run: frames taken, sent, dropped.
        std::ifstream log(logs_.str() + "/bridge.log");
        std::string line, stopped;
        while (std::getline(log, line)) {
            if (line.find("[stop]") != std::string::npos) {
                stopped = line.substr(line.find("[stop]"));
            }
        }
        std::printf("    %s\n", stopped.c_str());
        const std::optional<double> frames = numberAfter(out, "timeout frames=");
        const std::optional<double> first = numberAfter(out, "first=");
        const std::optional<double> last = numberAfter(out, "last=");
        if (status != 2 || !frames || !first || !last || *frames < 2 || *last <= *first) {
            throw std::runtime_error("PipeWire consumer failed: " + out);
        }
        cpuPerFrame = cpu / *frames;
        return (*frames - 1) / ((*last - *first) / 1e9);
    }

    // The client library's reader copying every frame out of the slot.
    double copyingRun()
    {
        waitUntilCameraFree();
        ChildProcess reader({peer_, "read", kFastSerial, "1920x1080", std::to_string(options_.seconds)}, clientUnset());
        const auto [status, out] = reader.finish();
        const std::optional<double> frames = numberAfter(out, "read frames=");
        if (status != 0 || !frames) {
            throw std::runtime_error("copying reader failed: " + out);
        }
        return *frames / options_.seconds;
    }

    double bareRun()
    {
        waitUntilCameraFree();
        std::istringstream script(std::string("call OpenDevice 1276 23041 ") + kFastSerial +
                                  " call StartStreaming @ 1920 1080 30 7 read sleep 1000 taken 0 0 sleep " +
                                  std::to_string(static_cast<long>(options_.seconds * 1000)) +
                                  " taken 0 0 call StopStreaming @");
        std::vector<std::string> argv = {bareClient_};
        for (std::string word; script >> word;) {
            argv.push_back(word);
        }
        ChildProcess reader(argv, clientUnset());
        const auto [status, out] = reader.finish();
        const std::optional<double> before = numberAfter(out, "taken got=");
        const std::size_t second = out.find("taken got=", out.find("taken got=") + 1);
        const std::optional<double> after = numberAfter(out, "taken got=", second == std::string::npos ? 0 : second);
        if (status != 0 || !before || !after || second == std::string::npos || *after == *before) {
            throw std::runtime_error("bare reader failed: " + out);
        }
        return (*after - *before) / options_.seconds;
    }

    const Options options_;
    ovtest::InstalledPrograms installed_;
    std::string bridge_, peer_, consumer_, bareClient_, cli_;
    vcamtest::TempDir frames_, logs_;
    std::vector<std::vector<uint8_t>> jpegs_;
    ovtest::VirtualCamera vcam_;
    PipeWireDesktop desktop_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace

int main(int argc, char** argv)
{
    ovtest::runUnderEmulator(argc, argv, OV_VCAM_TOOL_PATH);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool valued = i + 1 < argc;
        if (a == "--only" && valued) {
            options.only = argv[++i];
        } else if (a == "--seconds" && valued) {
            options.seconds = std::atof(argv[++i]);
        } else if (a == "--rounds" && valued) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bridge_bench [--only throughput|latency] [--seconds S] [--rounds R]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bridge_bench runs as root (private system bus, installed clients)\n");
        return 2;
    }
    try {
        ovtest::PrivateSystemBus bus;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        Bench bench(options);
        if (options.only.empty() || options.only == "throughput") {
            bench.throughput();
        }
        if (options.only.empty() || options.only == "latency") {
            bench.latency();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bridge_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
