// first_frame_bench: how long a person waits for a first picture with
// orvel-devicectl, against the least a program does with libuvc itself, in
// the same run against the same emulated camera.
//
//   first_frame_bench [--runs N] [--rest MS]
//
// Each run, in turn: `orvel-devicectl stream --frames 1 --snapshot F.png`
// (the installed CLI against the daemon's executable on a private system
// bus) and first_frame_bare (libuvc opens the camera, negotiates 640x480
// MJPEG, takes the first frame, decodes it and writes the PNG). Both are
// timed from the process start to its exit with the PNG written. Goal: the
// CLI's p50 at most 1.5 times the bare program's.
//
// Where the CLI's time goes comes from the daemon's own time stamps:
// admission (the front's "Accepting" line), the open (the lease, the retired
// contexts' hold-off, the camera search with its retries), the stream start
// (negotiation, the frame channel), the first frame decoded, and the rest
// (the CLI writing the PNG, closing, ending). Between runs the bench rests
// --rest MS (default 2500) so that an open does not wait out the hold-off
// that the previous close started (say --rest 0 to see that wait).
//
// Root only. Built and run by bench/first_frame/run.sh.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
using Wall = std::chrono::system_clock;
using ovtest::ChildProcess;

const std::vector<std::string> kClientUnset = {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"};

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The wall-clock time a log line carries: "[2025-03-04 05:06:07.089] ..."
// (the daemon's log) or "2025-03-04 05:06:07.089 ..." (its front's lines).
std::optional<Wall::time_point> lineTime(const std::string& line)
{
    const std::size_t at = line.rfind('[', 0) == 0 ? 1 : 0;
    std::tm local{};
    int millis = 0;
    if (line.size() < at + 23 || strptime(line.substr(at, 19).c_str(), "%Y-%m-%d %H:%M:%S", &local) == nullptr ||
        std::sscanf(line.c_str() + at + 19, ".%3d", &millis) != 1) {
        return std::nullopt;
    }
    local.tm_isdst = -1;
    return Wall::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
}

// The lines of a log file from line `from` on.
std::vector<std::string> linesOf(const fs::path& file, std::size_t from = 0)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (n >= from) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The first line's time that contains `text`.
std::optional<Wall::time_point> firstTime(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) {
            return lineTime(line);
        }
    }
    return std::nullopt;
}

double msBetween(std::optional<Wall::time_point> a, std::optional<Wall::time_point> b)
{
    return a && b ? std::chrono::duration<double, std::milli>(*b - *a).count() : -1;
}

class Bench {
public:
    Bench()
    {
        cli_ = installed_.install(OV_DEVICECTL);
        vcam_.add(ovtest::CameraSpec{});
        work_ = fs::temp_directory_path() / ("first-frame-bench-" + std::to_string(getpid()));
        fs::create_directories(work_);
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{OV_DAEMON, "--log-dir", work_.string()});
        const auto deadline = Clock::now() + 20s;
        while (ChildProcess({cli_, "list"}, kClientUnset).finish().first != 0) {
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
        fs::remove_all(work_, ignored);
    }

    void run(int runs, int restMs)
    {
        std::printf("== first picture: orvel-devicectl stream --frames 1 --snapshot against bare libuvc, 640x480 "
                    "MJPEG, %d runs, %d ms rest between runs\n",
                    runs, restMs);
        std::vector<double> cli, bare;
        std::map<std::string, std::vector<double>> parts;
        for (int i = 0; i < runs; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(restMs));
            const bool cliFirst = i % 2 == 0;  // alternate, so that drift favours neither
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == cliFirst) {
                    cli.push_back(cliRun(parts));
                } else {
                    bare.push_back(bareRun(parts));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(restMs));
            }
            std::printf("  run %d: cli %.1f ms, bare %.1f ms\n", i + 1, cli.back(), bare.back());
            std::fflush(stdout);
        }
        const double cliP50 = percentile(cli, 0.5), bareP50 = percentile(bare, 0.5);
        std::printf("  cli  p50 %.1f ms (min %.1f, p90 %.1f)\n", cliP50, *std::min_element(cli.begin(), cli.end()),
                    percentile(cli, 0.9));
        std::printf("  bare p50 %.1f ms (min %.1f, p90 %.1f)\n", bareP50, *std::min_element(bare.begin(), bare.end()),
                    percentile(bare, 0.9));
        std::printf("  ratio cli/bare p50 %.2f  goal <= 1.5\n", bareP50 > 0 ? cliP50 / bareP50 : 0.0);
        std::printf("  where the time goes (p50 ms):\n");
        for (const auto& [name, values] : parts) {
            std::printf("    %-34s %8.1f\n", name.c_str(), percentile(values, 0.5));
        }
    }

private:
    double cliRun(std::map<std::string, std::vector<double>>& parts)
    {
        const std::size_t daemonFrom = linesOf(work_ / "device_helper.log").size();
        const std::size_t frontFrom = linesOf(work_ / "device_helper_stderr.log").size();
        const fs::path png = work_ / "cli.png";
        fs::remove(png);
        const Wall::time_point wallStart = Wall::now();
        const Clock::time_point start = Clock::now();
        const auto [status, out] =
            ChildProcess({cli_, "stream", "--frames", "1", "--snapshot", png.string()}, kClientUnset).finish();
        const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const Wall::time_point wallEnd = Wall::now();
        if (status != 0 || !fs::exists(png)) {
            throw std::runtime_error("orvel-devicectl failed: " + out);
        }
        const std::vector<std::string> daemon = linesOf(work_ / "device_helper.log", daemonFrom);
        const std::vector<std::string> front = linesOf(work_ / "device_helper_stderr.log", frontFrom);
        const auto admitted = firstTime(front, "Accepting XPC connection");
        const auto openStart = firstTime(daemon, "[openDevice] vid=");
        const auto found = firstTime(daemon, "[openDevice] uvc_find_device OK");
        const auto opened = firstTime(front, "openDevice result");
        const auto streamStart = firstTime(daemon, "[startStreaming] Session found");
        const auto negotiated = firstTime(daemon, "[startStreaming] stream ctrl OK");
        const auto started = firstTime(daemon, "[startStreaming] Started async video processing thread");
        const auto firstFrame = firstTime(daemon, "MJPEG decoded to SHM");
        parts["cli: start to admitted"].push_back(msBetween(wallStart, admitted));
        parts["cli: admitted to open called"].push_back(msBetween(admitted, openStart));
        parts["cli: open: hold-off and search"].push_back(msBetween(openStart, found));
        parts["cli: open: handle"].push_back(msBetween(found, opened));
        parts["cli: open to stream start"].push_back(msBetween(opened, streamStart));
        parts["cli: stream: negotiation"].push_back(msBetween(streamStart, negotiated));
        parts["cli: stream: channel and threads"].push_back(msBetween(negotiated, started));
        parts["cli: first frame decoded"].push_back(msBetween(started, firstFrame));
        parts["cli: PNG, close and exit"].push_back(msBetween(firstFrame, wallEnd));
        return total;
    }

    double bareRun(std::map<std::string, std::vector<double>>& parts)
    {
        const fs::path png = work_ / "bare.png";
        fs::remove(png);
        const Clock::time_point start = Clock::now();
        const auto [status, out] = ChildProcess({OV_FIRST_FRAME_BARE, png.string()}).finish();
        const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (status != 0 || !fs::exists(png)) {
            throw std::runtime_error("first_frame_bare failed: " + out);
        }
        for (const char* step : {"open", "negotiate", "first-frame", "write"}) {
            const std::size_t at = out.find(std::string(step) + " ");
            if (at != std::string::npos) {
                parts[std::string("bare: ") + step].push_back(std::atof(out.c_str() + at + std::strlen(step) + 1));
            }
        }
        return total;
    }

    ovtest::InstalledPrograms installed_;
    std::string cli_;
    ovtest::VirtualCamera vcam_;
    fs::path work_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace

int main(int argc, char** argv)
{
    ovtest::runUnderEmulator(argc, argv, OV_VCAM_TOOL_PATH);
    int runs = 10, restMs = 2500;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--rest" && i + 1 < argc) {
            restMs = std::max(0, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: first_frame_bench [--runs N] [--rest MS]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "first_frame_bench runs as root (private system bus, an installed client)\n");
        return 2;
    }
    try {
        ovtest::PrivateSystemBus bus;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        Bench bench;
        bench.run(runs, restMs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "first_frame_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
