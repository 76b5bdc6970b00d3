// bus_bench: what the bus glue costs, in ratios against baselines measured in
// the same run on the same private system bus (run as root):
//  - call latency p50/p99 of GetVersion and QueryDeviceLease with 1, 50 and 200
//    concurrent client connections, against a bare sdbus-c++ server answering
//    the same calls (goal: our p99 at most 1.2 times the bare server's);
//  - 500 idle admitted client connections (of five accounts, as the bus allows
//    256 per account): the daemon's memory per connection (goal: at most
//    16 KiB) and the admission's p99 (the first call's latency; goal: at most
//    2 ms);
//  - frame notices at 60 fps to 8 streaming clients: the daemon's CPU per
//    notice, as a share of one 1920x1080 TurboJPEG decode (goal: at most 3 %);
//    and, for comparison, notices that carry a compressed frame's bytes.
//
//   bus_bench [--front] [--seconds N] [--only latency|idle|frames]
// The daemon is bus_glue_daemon (the glue with the stand-in front, whose
// calls cost next to nothing, so the glue's own share shows); --front runs
// bus_test_daemon, the real front and device service (latency and idle
// connections; its frame notices need cameras). Client processes run from a
// root-owned copy, so that the real front admits them.

#include <signal.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "installed_programs.h"
#include "private_system_bus.h"

namespace {

using namespace std::chrono_literals;
constexpr int kIdlePerAccount = 100;
using ovtest::ChildProcess;
namespace fs = std::filesystem;

struct Options {
    std::string daemon = OV_BUS_GLUE_DAEMON;
    bool realFront = false;
    int seconds = 5;
    std::string only;
};

std::vector<long> readSamples(const std::string& path)
{
    std::vector<long> samples;
    std::ifstream in(path);
    for (long value; in >> value;) {
        samples.push_back(value);
    }
    return samples;
}

double percentile(std::vector<long> samples, double p)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()));
    return static_cast<double>(samples[index]);
}

// A server process (the daemon or the bare server) owning the name while it lives.
class Server {
public:
    // The daemon's log lines (standard error) would bury the figures.
    explicit Server(const std::string& program)
        : process_(std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>/dev/null", program})
    {
        if (!process_.readLineStartingWith("ready", 10s)) {
            throw std::runtime_error(program + " did not become ready");
        }
    }
    ~Server()
    {
        process_.signal(SIGTERM);
        process_.finish();
    }
    pid_t pid() const { return process_.pid(); }

private:
    ChildProcess process_;
};

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// CPU time of the process's threads in ns (all threads, and the main thread).
std::pair<long long, long long> cpuNanoseconds(pid_t pid)
{
    long long all = 0;
    long long main = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long ns = 0;
        schedstat >> ns;
        all += ns;
        if (task.path().filename() == std::to_string(pid)) {
            main = ns;
        }
    }
    return {all, main};
}

void latencyPhase(const Options& options, const std::string& client, const std::string& bare)
{
    std::printf("\n== call latency, %d s per run (microseconds)\n", options.seconds);
    std::printf("%-18s %5s | %8s %8s | %8s %8s | %9s\n", "method", "conns", "ours p50", "ours p99", "bare p50",
                "bare p99", "p99 ratio");
    for (const char* method : {"GetVersion", "QueryDeviceLease"}) {
        for (const int connections : {1, 50, 200}) {
            std::vector<long> ours, base;
            // Two rounds, the order swapped in the second, so that drift on a
            // shared machine falls on both alike.
            for (int round = 0; round < 2; ++round) {
                for (int which = 0; which < 2; ++which) {
                    const bool daemon = (which == 0) == (round == 0);
                    Server server(daemon ? options.daemon : bare);
                    const std::string samples = "/tmp/bus_bench_samples.txt";
                    ChildProcess load({client, "latency", std::to_string(connections),
                                       std::to_string(options.seconds / 2 + 1), method, samples});
                    const auto [status, output] = load.finish();
                    if (status != 0 || output.find("done") == std::string::npos) {
                        throw std::runtime_error("latency client failed: " + output);
                    }
                    std::vector<long> got = readSamples(samples);
                    (daemon ? ours : base).insert((daemon ? ours : base).end(), got.begin(), got.end());
                }
            }
            const double ours99 = percentile(ours, 0.99), base99 = percentile(base, 0.99);
            std::printf("%-18s %5d | %8.0f %8.0f | %8.0f %8.0f | %9.2f\n", method, connections, percentile(ours, 0.5),
                        ours99, percentile(base, 0.5), base99, base99 > 0 ? ours99 / base99 : 0.0);
        }
    }
}

struct IdleFigures {
    long residentBefore = 0;  // KiB
    long residentAfter = 0;
    std::vector<long> firstCalls;  // microseconds
};

// 500 idle connections of five accounts (the bus allows 256 per account) to
// `server`, each after one call.
IdleFigures idleConnections(const std::string& server, const std::string& client)
{
    const std::vector<std::pair<uid_t, gid_t>> accounts = {{0, 0}, {65534, 65534}, {1, 1}, {2, 2}, {3, 3}};
    IdleFigures figures;
    Server daemon(server);
    {
        // One client first, so that what every connection shares is there.
        ChildProcess warm({client, "latency", "1", "1", "GetVersion", "/tmp/bus_bench_warm.txt"});
        warm.finish();
    }
    std::this_thread::sleep_for(500ms);
    figures.residentBefore = residentKiB(daemon.pid());
    std::vector<std::unique_ptr<ChildProcess>> clients;
    std::vector<std::string> files;
    for (std::size_t a = 0; a < accounts.size(); ++a) {
        files.push_back("/tmp/bus_bench_idle_" + std::to_string(a) + ".txt");
        std::vector<std::string> argv = {client, "idle", std::to_string(kIdlePerAccount), files.back()};
        if (accounts[a].first != 0) {
            argv = ChildProcess::asAccount(accounts[a].first, accounts[a].second, argv);
            // The account must be able to write its samples.
            std::ofstream(files.back()).close();
            chown(files.back().c_str(), accounts[a].first, accounts[a].second);
        }
        clients.push_back(std::make_unique<ChildProcess>(argv));
        const std::optional<std::string> ready = clients.back()->readLineStartingWith("ready", 60s);
        if (!ready || *ready != "ready 0") {
            throw std::runtime_error("idle clients failed: " + ready.value_or("(nothing)"));
        }
    }
    std::this_thread::sleep_for(1s);
    figures.residentAfter = residentKiB(daemon.pid());
    for (const std::string& file : files) {
        std::vector<long> got = readSamples(file);
        figures.firstCalls.insert(figures.firstCalls.end(), got.begin(), got.end());
    }
    return figures;
}

void idlePhase(const Options& options, const std::string& client, const std::string& bare)
{
    const IdleFigures ours = idleConnections(options.daemon, client);
    const IdleFigures base = idleConnections(bare, client);
    const double connections = static_cast<double>(ours.firstCalls.size());
    std::printf("\n== %.0f idle connections, each after one GetVersion\n", connections);
    std::printf("resident memory per connection: ours %.1f KiB (%ld -> %ld KiB; goal <= 16), bare %.1f KiB\n",
                static_cast<double>(ours.residentAfter - ours.residentBefore) / connections, ours.residentBefore,
                ours.residentAfter, static_cast<double>(base.residentAfter - base.residentBefore) / connections);
    std::printf("first call (ours: with admission): ours p50 %.0f us p99 %.0f us (goal p99 <= 2000 us), "
                "bare p50 %.0f us p99 %.0f us\n",
                percentile(ours.firstCalls, 0.5), percentile(ours.firstCalls, 0.99), percentile(base.firstCalls, 0.5),
                percentile(base.firstCalls, 0.99));
}

// One 1920x1080 4:2:2 JPEG of camera-like content, and the time one decode to
// BGR takes (median of many).
double decodeMicroseconds()
{
    constexpr int kWidth = 1920, kHeight = 1080;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * kWidth + x) * 3];
            p[0] = static_cast<unsigned char>((x / 4 + random() % 4) & 0xFF);
            p[1] = static_cast<unsigned char>((y / 3 + random() % 4) & 0xFF);
            p[2] = static_cast<unsigned char>(((x + y) / 6 + random() % 4) & 0xFF);
        }
    }
    tjhandle compressor = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    tjCompress2(compressor, pixels.data(), kWidth, 0, kHeight, TJPF_BGR, &jpeg, &jpegSize, TJSAMP_422, 90, 0);
    tjDestroy(compressor);
    tjhandle decompressor = tjInitDecompress();
    std::vector<double> times;
    for (int i = 0; i < 60; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        int width, height, subsampling, colorspace;
        tjDecompressHeader3(decompressor, jpeg, jpegSize, &width, &height, &subsampling, &colorspace);
        tjDecompress2(decompressor, jpeg, jpegSize, pixels.data(), width, 0, height, TJPF_BGR, TJFLAG_FASTDCT);
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    tjDestroy(decompressor);
    tjFree(jpeg);
    std::sort(times.begin(), times.end());
    std::printf("baseline: one 1920x1080 decode (%lu KB) takes %.0f us\n", jpegSize / 1000, times[times.size() / 2]);
    return times[times.size() / 2];
}

// Notices at 60 fps to `clients` clients, each with `bytes` bytes of data:
// the daemon's CPU per notice against one decode.
void streamNotices(const Options& options, const std::string& client, int clients, int bytes, double decode)
{
    std::printf("\n== frame notices at 60 fps to %d clients, %d bytes each, %d s\n", clients, bytes, options.seconds);
    Server daemon(options.daemon);
    std::vector<std::unique_ptr<ChildProcess>> streams;
    const auto cpuBefore = cpuNanoseconds(daemon.pid());
    for (int i = 0; i < clients; ++i) {
        streams.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            client, "stream", "cam" + std::to_string(i), std::to_string(options.seconds), std::to_string(bytes)}));
    }
    long frames = 0;
    for (auto& c : streams) {
        const auto [status, output] = c->finish();
        const std::size_t at = output.find("frames ");
        frames += at == std::string::npos ? 0 : std::stol(output.substr(at + 7));
    }
    const auto cpuAfter = cpuNanoseconds(daemon.pid());
    const double perNotice = static_cast<double>(cpuAfter.first - cpuBefore.first) / 1000.0 / std::max(frames, 1L);
    const double loopPerNotice =
        static_cast<double>(cpuAfter.second - cpuBefore.second) / 1000.0 / std::max(frames, 1L);
    std::printf("notices received: %ld (expected about %d)\n", frames, clients * 60 * options.seconds);
    std::printf("daemon CPU per notice: %.1f us in all (%.2f %% of a decode; goal <= 3 %%), %.1f us on the loop "
                "thread (%.2f %%)\n",
                perNotice, 100.0 * perNotice / decode, loopPerNotice, 100.0 * loopPerNotice / decode);
}

void framesPhase(const Options& options, const std::string& client)
{
    const double decode = decodeMicroseconds();
    // Decoded frames: their pixels go through shared memory, the notice
    // carries no bytes.
    streamNotices(options, client, 8, 0, decode);
    // For comparison: notices carrying a compressed 1080p frame each.
    streamNotices(options, client, 1, 176000, decode);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--front") {
            options.daemon = OV_BUS_TEST_DAEMON;
            options.realFront = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::max(2, std::atoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            options.only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bus_bench [--front] [--seconds N] [--only latency|idle|frames]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bus_bench runs as root (a private system bus, clients of several accounts)\n");
        return 2;
    }
    try {
        ovtest::PrivateSystemBus bus;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        ovtest::InstalledPrograms installed;
        options.daemon = installed.install(options.daemon);
        const std::string client = installed.install(OV_BUS_LOAD_CLIENT);
        const std::string bare = installed.install(OV_BARE_BUS_SERVER);
        std::printf("daemon: %s\n", fs::path(options.daemon).filename().c_str());
        if (options.only.empty() || options.only == "latency") {
            latencyPhase(options, client, bare);
        }
        if (options.only.empty() || options.only == "idle") {
            idlePhase(options, client, bare);
        }
        if ((options.only.empty() && !options.realFront) || options.only == "frames") {
            framesPhase(options, client);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bus_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
