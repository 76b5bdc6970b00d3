// client_bench: what the client side costs, against a bare client of the
// same daemon in the same run (the daemon's executable on a private system
// bus, under the camera emulator).
//
//   client_bench [--only throughput|list] [--seconds S] [--rounds R] [--runs N] [--fps F]
//
//  * throughput: a client reading every frame of a 1920x1080 stream (MJPEG
//    decoded to BGR) through liborvel-device-client (client_bench_peer
//    library) against a bare ov::binder reader of the daemon's frame channel
//    (bus_test_client's reader), R rounds of S seconds each, the two taking
//    turns; the camera sends as fast as it can (or at F fps). Goal: the
//    library's frames per second at least 97 % of the bare reader's.
//  * list: `orvel-devicectl list` wall time, a fresh process each time (N
//    runs), against the daemon's own answer time for EnumerateDevices,
//    measured by a bare sdbus-c++ caller (client_bench_peer enumerate) in
//    turn with it. Goal: list p50 at most 50 ms above the answer's p50.
//
// Root only (private system bus, installed client copies). Built and run by
// bench/client/run.sh.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fixture/virtual_camera.h"
#include "installed_programs.h"
#include "private_system_bus.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovtest::ChildProcess;

// Clients run as installed programs do: without the emulator's variables.
const std::vector<std::string> kClientUnset = {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"};

struct Options {
    std::string only;
    double seconds = 5;
    int rounds = 3;
    int runs = 20;
    int fps = 0;  // 0: as fast as the camera can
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

// The number after `key` in `text`, or nothing.
std::optional<double> numberAfter(const std::string& text, const std::string& key, std::size_t from = 0)
{
    const std::size_t at = text.find(key, from);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::atof(text.c_str() + at + key.size());
}

class Bench {
public:
    explicit Bench(const Options& options) : options_(options)
    {
        peer_ = installed_.install(OV_CLIENT_BENCH_PEER);
        bareClient_ = installed_.install(OV_BUS_TEST_CLIENT);
        cli_ = installed_.install(OV_DEVICECTL);

        ovtest::CameraSpec spec;
        ovtest::FormatSpec mjpeg;
        mjpeg.frames = {{1920, 1080, {ovtest::intervalForFps(options.fps > 0 ? options.fps : 30)}}};
        spec.formats = {mjpeg};
        spec.pacing = options.fps > 0 ? ovtest::Pacing::FrameInterval : ovtest::Pacing::AsFastAsPossible;
        vcam_.add(spec);

        logDir_ = fs::temp_directory_path() / ("client-bench-logs-" + std::to_string(getpid()));
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{OV_DAEMON, "--log-dir", logDir_.string()});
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
        std::error_code ignored;
        fs::remove_all(logDir_, ignored);
    }

    void throughput()
    {
        std::printf("== throughput: 1920x1080 MJPEG->BGR, camera %s, %d rounds of %.0f s, every frame read\n",
                    options_.fps > 0 ? (std::to_string(options_.fps) + " fps").c_str() : "as fast as it can",
                    options_.rounds, options_.seconds);
        std::vector<double> library, bare, ratios;
        for (int round = 0; round < options_.rounds; ++round) {
            // Alternate who goes first, so that drift favours neither.
            double lib = 0, raw = 0;
            if (round % 2 == 0) {
                lib = libraryRun();
                raw = bareRun();
            } else {
                raw = bareRun();
                lib = libraryRun();
            }
            std::printf("  round %d: library %.1f fps, bare %.1f fps, ratio %.3f\n", round + 1, lib, raw,
                        raw > 0 ? lib / raw : 0.0);
            std::fflush(stdout);
            library.push_back(lib);
            bare.push_back(raw);
            ratios.push_back(raw > 0 ? lib / raw : 0.0);
        }
        std::printf("  median: library %.1f fps, bare %.1f fps; ratio of pairs p50 %.3f (min %.3f)  goal >= 0.97\n",
                    percentile(library, 0.5), percentile(bare, 0.5), percentile(ratios, 0.5),
                    *std::min_element(ratios.begin(), ratios.end()));
    }

    void list()
    {
        std::printf("== orvel-devicectl list, cold, %d runs, against EnumerateDevices answered to a bare caller\n",
                    options_.runs);
        std::vector<double> wall, first, warm;
        for (int run = 0; run < options_.runs; ++run) {
            const auto start = Clock::now();
            ChildProcess listing({cli_, "list"}, kClientUnset);
            const auto [status, out] = listing.finish();
            wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (status != 0) {
                throw std::runtime_error("orvel-devicectl list failed: " + out);
            }
            ChildProcess caller({peer_, "enumerate", "5"}, kClientUnset);
            const auto [callerStatus, answer] = caller.finish();
            if (callerStatus != 0) {
                throw std::runtime_error("client_bench_peer enumerate failed: " + answer);
            }
            first.push_back(numberAfter(answer, "first ").value_or(0) / 1000.0);
            std::istringstream calls(answer.substr(answer.find("calls") + 5));
            for (double us = 0; calls >> us;) {
                warm.push_back(us / 1000.0);
            }
        }
        const double listP50 = percentile(wall, 0.5);
        const double warmP50 = percentile(warm, 0.5);
        std::printf("  list wall:                   p50 %.1f ms  p90 %.1f ms  min %.1f ms\n", listP50,
                    percentile(wall, 0.9), *std::min_element(wall.begin(), wall.end()));
        std::printf("  EnumerateDevices, warm call: p50 %.2f ms  p90 %.2f ms\n", warmP50, percentile(warm, 0.9));
        std::printf("  EnumerateDevices, a new connection's first call (admission included): p50 %.2f ms\n",
                    percentile(first, 0.5));
        std::printf("  list p50 - answer p50: %.1f ms  goal <= 50\n", listP50 - warmP50);
    }

private:
    bool leaseFree()
    {
        ChildProcess query({cli_, "--json", "lease", "query"}, kClientUnset);
        const auto [status, out] = query.finish();
        return status == 0 && out.rfind("{}", 0) == 0;
    }
    void waitUntilCameraFree()
    {
        const auto deadline = Clock::now() + 10s;
        while (!leaseFree() && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }

    double libraryRun()
    {
        waitUntilCameraFree();
        ChildProcess reader({peer_, "library", std::to_string(options_.seconds)}, kClientUnset);
        const auto [status, out] = reader.finish();
        const std::optional<double> frames = numberAfter(out, "frames ");
        const std::optional<double> seconds = numberAfter(out, "seconds ");
        if (status != 0 || !frames || !seconds || *seconds <= 0) {
            throw std::runtime_error("library reader failed: " + out);
        }
        std::printf("    library: %s", out.c_str());
        return *frames / *seconds;
    }

    double bareRun()
    {
        waitUntilCameraFree();
        // bus_test_client's script: the same stream, a second of warm-up,
        // then the frames its reader takes while it sleeps.
        std::istringstream script("call OpenDevice 1276 23041 VCAM0001 call StartStreaming @ 1920 1080 30 7 read "
                                  "sleep 1000 taken 0 0 sleep " +
                                  std::to_string(static_cast<long>(options_.seconds * 1000)) +
                                  " taken 0 0 signals 0 call StopStreaming @");
        std::vector<std::string> argv = {bareClient_};
        for (std::string word; script >> word;) {
            argv.push_back(word);
        }
        ChildProcess reader(argv, kClientUnset);
        const auto [status, out] = reader.finish();
        const std::optional<double> before = numberAfter(out, "taken got=");
        const std::size_t second = out.find("taken got=", out.find("taken got=") + 1);
        const std::optional<double> after = numberAfter(out, "taken got=", second == std::string::npos ? 0 : second);
        if (status != 0 || !before || !after || second == std::string::npos || *after == *before) {
            throw std::runtime_error("bare reader failed: " + out);
        }
        const std::size_t signals = out.find("signals frames=");
        std::printf("    bare: %s\n",
                    signals == std::string::npos ? "" : out.substr(signals, out.find('\n', signals) - signals).c_str());
        return (*after - *before) / options_.seconds;
    }

    const Options options_;
    ovtest::InstalledPrograms installed_;
    std::string peer_, bareClient_, cli_;
    ovtest::VirtualCamera vcam_;
    fs::path logDir_;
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
            options.rounds = std::atoi(argv[++i]);
        } else if (a == "--runs" && valued) {
            options.runs = std::atoi(argv[++i]);
        } else if (a == "--fps" && valued) {
            options.fps = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: client_bench [--only throughput|list] [--seconds S] [--rounds R] "
                                 "[--runs N] [--fps F]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "client_bench runs as root (private system bus, installed clients)\n");
        return 2;
    }
    try {
        ovtest::PrivateSystemBus bus;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        Bench bench(options);
        if (options.only.empty() || options.only == "throughput") {
            bench.throughput();
        }
        if (options.only.empty() || options.only == "list") {
            bench.list();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "client_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
