// daemon_bench: what the daemon process costs a client and the machine.
//
//   daemon_bench start [--runs N]
//       On-demand start as a client sees it: a client's first call names the
//       daemon's bus name while nothing owns it, the bus starts the daemon
//       from an activation file, the daemon admits the client and answers.
//       The baseline is the bus starting a trivial server (a bare sdbus-c++
//       program answering GetVersion) the same way, on a bus of its own, in
//       the same run, rounds interleaved. Prints p50/p90 of both and the ratio.
//   daemon_bench memory [--seconds S]      (run under orvel-virtual-camera)
//       The daemon's resident memory idle, then while one client streams the
//       default camera at 1920x1080, 30 fps (MJPEG decoded to BGR) and reads
//       every frame, sampled once a second. Prints idle and streaming figures
//       and the growth over the second half of the stream.
//
// Root only (private system buses, installed client copies). Built by
// bench/daemon/run.sh.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "child_process.h"
#include "framework/bus_interface/bus_names.h"
#include "installed_programs.h"
#include "private_system_bus.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovtest::ChildProcess;

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Who owns the daemon's name on a bus, asked of the bus itself.
class BusObserver {
public:
    // Connects to the bus DBUS_SYSTEM_BUS_ADDRESS names now.
    BusObserver() : connection_(sdbus::createSystemBusConnection()) { }

    std::optional<pid_t> ownerPid()
    {
        auto proxy = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        try {
            uint32_t pid = 0;
            proxy->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string(ov::bus::kBusName))
                .storeResultsTo(pid);
            return static_cast<pid_t>(pid);
        } catch (const sdbus::Error&) {
            return std::nullopt;
        }
    }

    // Ends the owner of the name (SIGTERM) and waits until the process is gone.
    void stopOwner()
    {
        const std::optional<pid_t> pid = ownerPid();
        if (!pid) {
            return;
        }
        kill(*pid, SIGTERM);
        const auto deadline = Clock::now() + 10s;
        while (fs::exists("/proc/" + std::to_string(*pid)) && Clock::now() < deadline) {
            // The bus reaps the programs it starts.
            std::this_thread::sleep_for(2ms);
        }
        while (ownerPid() && Clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
};

// A bus whose activation file starts `command` (a shell command line) for the
// daemon's name, with DBUS_SYSTEM_BUS_ADDRESS pointing back at the bus.
class ActivatingBus {
public:
    explicit ActivatingBus(const std::string& command)
    {
        std::ofstream file(bus_.serviceDirectory() + "/" + std::string(ov::bus::kBusName) + ".service");
        file << "[D-BUS Service]\nName=" << ov::bus::kBusName << "\nExec=/bin/sh -c 'DBUS_SYSTEM_BUS_ADDRESS="
             << "$DBUS_STARTER_ADDRESS exec " << command << " >/dev/null 2>&1'\n";
        if (!file.flush()) {
            throw std::runtime_error("cannot write the activation file");
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
        observer_ = std::make_unique<BusObserver>();
    }

    const std::string& address() const { return bus_.address(); }
    BusObserver& observer() { return *observer_; }

private:
    ovtest::PrivateSystemBus bus_;
    std::unique_ptr<BusObserver> observer_;
};

// One first call through an activating bus: the latency the client saw, in
// milliseconds (the load client's "idle" mode times its first GetVersion).
double firstCall(ActivatingBus& bus, const std::string& client, const std::string& samples)
{
    fs::remove(samples);
    ChildProcess caller({client, "idle", "1", samples}, {}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    const std::optional<std::string> ready = caller.readLineStartingWith("ready", 30s);
    if (!ready || *ready != "ready 0") {
        throw std::runtime_error("first call failed: " + ready.value_or("(no answer)"));
    }
    std::ifstream in(samples);
    double micros = 0;
    in >> micros;
    caller.signal(SIGKILL);
    caller.finish();
    bus.observer().stopOwner();
    return micros / 1000.0;
}

int startBench(int runs)
{
    ovtest::InstalledPrograms installed;
    const std::string client = installed.install(OV_BUS_LOAD_CLIENT);
    const std::string daemon = installed.install(OV_DAEMON);
    const std::string bare = installed.install(OV_BARE_BUS_SERVER);
    const fs::path logDir = fs::temp_directory_path() / ("daemon-bench-logs-" + std::to_string(getpid()));
    const std::string samples = installed.directory() + "/samples";

    ActivatingBus bareBus(bare);
    ActivatingBus daemonBus(daemon + " --log-dir " + logDir.string());

    // One start of each to warm the page cache, not counted.
    firstCall(bareBus, client, samples);
    firstCall(daemonBus, client, samples);
    std::vector<double> bareTimes;
    std::vector<double> daemonTimes;
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            bareTimes.push_back(firstCall(bareBus, client, samples));
            daemonTimes.push_back(firstCall(daemonBus, client, samples));
        } else {
            daemonTimes.push_back(firstCall(daemonBus, client, samples));
            bareTimes.push_back(firstCall(bareBus, client, samples));
        }
    }
    std::error_code ignored;
    fs::remove_all(logDir, ignored);

    const double bareP50 = percentile(bareTimes, 0.5);
    const double daemonP50 = percentile(daemonTimes, 0.5);
    std::printf("on-demand start to first call answered, %d starts each (ms):\n", runs);
    std::printf("  trivial server (baseline): p50 %.1f  p90 %.1f\n", bareP50, percentile(bareTimes, 0.9));
    std::printf("  com.orvel.device-helper:   p50 %.1f  p90 %.1f\n", daemonP50, percentile(daemonTimes, 0.9));
    std::printf("  ratio p50 daemon/baseline: %.2f  (goal <= 2)\n", daemonP50 / bareP50);
    return 0;
}

double rssMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

std::vector<double> sampleRss(pid_t pid, int seconds)
{
    std::vector<double> samples;
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(1s);
        samples.push_back(rssMiB(pid));
    }
    return samples;
}

int memoryBench(int seconds)
{
    if (getenv("ORVEL_VCAM_SOCKET") == nullptr) {
        std::fprintf(stderr, "daemon_bench memory runs under orvel-virtual-camera (see bench/daemon/run.sh)\n");
        return 2;
    }
    ovtest::PrivateSystemBus bus;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    ovtest::InstalledPrograms installed;
    const std::string client = installed.install(OV_BUS_TEST_CLIENT);
    const fs::path logDir = fs::temp_directory_path() / ("daemon-bench-logs-" + std::to_string(getpid()));
    ChildProcess daemon({OV_DAEMON, "--log-dir", logDir.string()});

    ChildProcess c({client, "stdin"}, {}, {}, true);
    // The first call waits for the daemon to own its name.
    std::optional<std::string> answer;
    for (int i = 0; i < 100; ++i) {
        answer = c.ask("call GetVersion", 10s);
        if (answer && answer->rfind("reply GetVersion", 0) == 0) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (!answer || answer->rfind("reply GetVersion", 0) != 0) {
        throw std::runtime_error("the daemon does not answer: " + answer.value_or("(nothing)"));
    }
    const std::vector<double> idle = sampleRss(daemon.pid(), 10);

    answer = c.ask("call OpenDevice 1276 23041 VCAM0001", 20s);
    if (!answer || answer->rfind("reply OpenDevice", 0) != 0) {
        throw std::runtime_error("open failed: " + answer.value_or("(nothing)"));
    }
    answer = c.ask("call StartStreaming @ 1920 1080 30 7", 20s);
    if (!answer || answer->rfind("reply StartStreaming true", 0) != 0) {
        throw std::runtime_error("stream start failed: " + answer.value_or("(nothing)"));
    }
    c.ask("read", 5s);
    const std::vector<double> streaming = sampleRss(daemon.pid(), seconds);
    const std::optional<std::string> frames = c.ask("signals 1", 5s);
    c.ask("call StopStreaming @", 10s);
    c.closeInput();
    daemon.signal(SIGTERM);
    const int status = daemon.finish().first;
    std::error_code ignored;
    fs::remove_all(logDir, ignored);

    const std::size_t half = streaming.size() / 2;
    const std::vector<double> secondHalf(streaming.begin() + static_cast<std::ptrdiff_t>(half), streaming.end());
    const double peak = *std::max_element(streaming.begin(), streaming.end());
    std::printf("daemon resident memory (MiB), 1920x1080 MJPEG->BGR at 30 fps for %d s:\n", seconds);
    std::printf("  idle:        median %.1f\n", percentile(idle, 0.5));
    std::printf("  streaming:   median %.1f  peak %.1f  (goal <= 32)\n", percentile(streaming, 0.5), peak);
    std::printf("  second half: first %.1f  last %.1f  min %.1f  max %.1f  growth %+.2f\n", secondHalf.front(),
                secondHalf.back(), *std::min_element(secondHalf.begin(), secondHalf.end()),
                *std::max_element(secondHalf.begin(), secondHalf.end()), secondHalf.back() - secondHalf.front());
    std::printf("  streaming/idle median: %.2f\n", percentile(streaming, 0.5) / percentile(idle, 0.5));
    std::printf("  client: %s\n", frames.value_or("(no count)").c_str());
    std::printf("  daemon exit status after SIGTERM: %d\n", status);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::fprintf(stderr, "daemon_bench runs as root (private system buses, installed clients)\n");
        return 2;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "start") {
            const int runs = args.size() == 3 && args[1] == "--runs" ? std::max(1, std::stoi(args[2])) : 20;
            return startBench(runs);
        }
        if (!args.empty() && args[0] == "memory") {
            const int seconds = args.size() == 3 && args[1] == "--seconds" ? std::max(4, std::stoi(args[2])) : 600;
            return memoryBench(seconds);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "daemon_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: daemon_bench start [--runs N] | memory [--seconds S]\n");
    return 2;
}
