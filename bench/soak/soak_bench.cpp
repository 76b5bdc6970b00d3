// soak_bench: the daemon under long repetition, through the bus, against the
// virtual camera. It counts what the daemon holds (threads, descriptors,
// resident memory) and what it leaves in /dev/shm (stream segments and
// semaphores) before and after each phase:
//
//   cycles N      N rounds of open, stream (640x480 MJPEG decoded, three
//                 frames read), stop and close, by one client
//   unplugs N     N rounds of open, stream, unplug the camera while frames
//                 flow, plug it in again and wait until it opens again
//   kills N       N rounds of 8 clients killed with SIGKILL at once: one
//                 streams (the lease gives one connection one camera at a
//                 time), seven are admitted and refused the lease; the round
//                 ends when the daemon has taken the stream down
//
//   soak_bench [--cycles N] [--unplugs N] [--kills N]   (defaults 1000 1000 100)
//
// Root only. Started outside the emulator it restarts itself under
// orvel-virtual-camera. A phase stops at its first failure and says where;
// the exit status is 0 only when every round of every phase succeeded and
// nothing was left behind.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
using ovtest::ChildProcess;

constexpr int kVendorId = 0x04FC;
constexpr int kProductId = 0x5A01;
constexpr int kKilledClients = 8;

std::string serialOf(int camera)
{
    return "SOAK" + std::to_string(1000 + camera);
}

// What the daemon holds, and what streams leave in /dev/shm.
struct Footprint {
    long threads = 0;
    long descriptors = 0;
    double residentMiB = 0;
    long shmObjects = 0;  // segments and semaphores of streams
};

long countEntries(const std::string& directory, const std::function<bool(const std::string&)>& counted)
{
    long count = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        count += counted(entry.path().filename().string()) ? 1 : 0;
    }
    return count;
}

// Only the soak's cameras (serials "SOAK…"): tests running beside it may
// stream cameras of their own.
long streamObjectsInShm()
{
    return countEntries("/dev/shm", [](const std::string& name) {
        return name.find("cap_") != std::string::npos && name.find("SOAK") != std::string::npos;
    });
}

Footprint footprintOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    Footprint f;
    f.threads = countEntries(proc + "/task", [](const std::string&) { return true; });
    f.descriptors = countEntries(proc + "/fd", [](const std::string&) { return true; });
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            f.residentMiB = std::stod(line.substr(6)) / 1024.0;
        }
    }
    f.shmObjects = streamObjectsInShm();
    return f;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool startsWith(const std::optional<std::string>& line, const std::string& prefix)
{
    return line && line->rfind(prefix, 0) == 0;
}

// "frames got=K ...": K.
long framesGot(const std::optional<std::string>& line)
{
    if (!startsWith(line, "frames got=")) {
        return -1;
    }
    return std::stol(line->substr(11));
}

class Soak {
public:
    Soak() : bus_(), logDir_(fs::temp_directory_path() / ("soak-bench-logs-" + std::to_string(getpid())))
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
        client_ = installed_.install(OV_BUS_TEST_CLIENT);
        for (int camera = 0; camera < 2; ++camera) {
            ovtest::CameraSpec spec;
            spec.serial = serialOf(camera);
            cameras_.push_back(vcam_.add(spec).name);
        }
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "sh", "-c", "mkdir -p \"$1\" && exec \"$0\" --log-dir \"$1\" 2>\"$1/daemon-stderr.txt\"", OV_DAEMON,
            logDir_});
        std::unique_ptr<ChildProcess> probe = session();
        if (!waitUntil([&] { return startsWith(probe->ask("call GetVersion", 10s), "reply GetVersion"); }, 20s)) {
            throw std::runtime_error("the daemon does not answer");
        }
    }

    ~Soak()
    {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->finish();
        }
        if (keepLogs_) {
            std::printf("the daemon's log: %s\n", logDir_.c_str());
        } else {
            std::error_code ignored;
            fs::remove_all(logDir_, ignored);
        }
    }

    // Keeps the daemon's log directory for a look after a failure.
    void keepLogs() { keepLogs_ = true; }

    // The daemon's own process (sh exec'd into it).
    pid_t daemonPid() const { return daemon_->pid(); }

    // A client reading commands from its standard input.
    std::unique_ptr<ChildProcess> session()
    {
        return std::make_unique<ChildProcess>(std::vector<std::string>{client_, "stdin"}, std::vector<std::string>{},
                                              std::vector<std::string>{}, true);
    }

    // Opens camera `camera`, retrying while the daemon still holds it from
    // a moment ago (a stream torn down, a camera plugged in again).
    // The device id it was given, or nothing.
    std::optional<std::string> open(ChildProcess& c, int camera, std::chrono::milliseconds timeout)
    {
        const std::string call =
            "call OpenDevice " + std::to_string(kVendorId) + " " + std::to_string(kProductId) + " " + serialOf(camera);
        const std::string prefix = "reply OpenDevice \"";
        std::optional<std::string> reply;
        const bool opened = waitUntil(
            [&] {
                reply = c.ask(call, 15s);
                return startsWith(reply, prefix) && !startsWith(reply, prefix + "\"");
            },
            timeout);
        if (!opened || reply->size() < prefix.size() + 1) {
            return std::nullopt;
        }
        return reply->substr(prefix.size(), reply->size() - prefix.size() - 1);
    }

    // Opens camera 0, starts a 640x480 decoded stream, reads it and waits
    // for `frames` frame notices. What failed, or nothing.
    std::string openAndStream(ChildProcess& c, long frames)
    {
        if (!open(c, 0, 10s)) {
            return "open failed";
        }
        if (!startsWith(c.ask("call StartStreaming @ 640 480 30 7", 15s), "reply StartStreaming true")) {
            return "stream start failed";
        }
        const long base = framesGot(c.ask("frames +0 0", 5s));
        c.ask("read", 5s);
        if (framesGot(c.ask("frames +" + std::to_string(frames) + " 5000", 10s)) < base + frames) {
            return "fewer than " + std::to_string(frames) + " frames";
        }
        return {};
    }

    // One open, stream, three frames, stop, close.
    std::string cycle(ChildProcess& c)
    {
        if (std::string failure = openAndStream(c, 3); !failure.empty()) {
            return failure;
        }
        c.ask("unread", 5s);
        if (!startsWith(c.ask("call StopStreaming @", 15s), "reply StopStreaming")) {
            return "stop failed";
        }
        if (!startsWith(c.ask("call CloseDevice @", 15s), "sent CloseDevice")) {
            return "close failed";
        }
        return {};
    }

    // One open, stream, unplug while frames flow, plug in again.
    std::string unplug(ChildProcess& c)
    {
        if (std::string failure = openAndStream(c, 2); !failure.empty()) {
            return failure;
        }
        vcam_.remove(cameras_[0]);
        // The daemon takes the stream down on its own.
        const bool down = waitUntil([] { return streamObjectsInShm() == 0; }, 10s);
        c.ask("unread", 5s);
        ovtest::CameraSpec spec;
        spec.serial = serialOf(0);
        cameras_[0] = vcam_.add(spec, cameras_[0]).name;
        if (!down) {
            return "the stream outlived its camera";
        }
        c.ask("call CloseDevice @", 15s);
        return {};
    }

    // One client streams while seven more are admitted and refused the
    // lease (it gives one connection one camera at a time); then all eight
    // are killed at once.
    std::string kill()
    {
        std::vector<std::unique_ptr<ChildProcess>> clients;
        for (int i = 0; i < kKilledClients; ++i) {
            clients.push_back(session());
        }
        if (std::string failure = openAndStream(*clients.front(), 3); !failure.empty()) {
            return failure;
        }
        for (std::size_t i = 1; i < clients.size(); ++i) {
            const std::optional<std::string> refused = clients[i]->ask(
                "call OpenDevice " + std::to_string(kVendorId) + " " + std::to_string(kProductId) + " " + serialOf(1),
                15s);
            if (!startsWith(refused, "reply OpenDevice \"\"")) {
                return "a second connection was given a camera: " + refused.value_or("(no answer)");
            }
        }
        for (const auto& c : clients) {
            c->signal(SIGKILL);
        }
        const auto killed = Clock::now();
        clients.clear();  // reaps them
        if (!waitUntil([] { return streamObjectsInShm() == 0; }, 10s)) {
            return "the stream of a killed client outlived it by 10 s";
        }
        teardowns_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - killed).count());
        return {};
    }

    std::vector<double>& teardowns() { return teardowns_; }

private:
    ovtest::PrivateSystemBus bus_;
    ovtest::InstalledPrograms installed_;
    ovtest::VirtualCamera vcam_;
    std::string logDir_;
    std::string client_;
    std::vector<std::string> cameras_;
    std::unique_ptr<ChildProcess> daemon_;
    std::vector<double> teardowns_;
    bool keepLogs_ = false;
};

// Worker threads that found no work end after 10 s, and library contexts of
// closed cameras are released only by a later open: a footprint is taken once
// that linger has passed and the counts have held still for three seconds.
Footprint settledFootprint(pid_t pid)
{
    std::this_thread::sleep_for(11s);
    Footprint last = footprintOf(pid);
    int still = 0;
    for (int i = 0; i < 30 && still < 3; ++i) {
        std::this_thread::sleep_for(1s);
        const Footprint now = footprintOf(pid);
        still = now.threads == last.threads && now.descriptors == last.descriptors ? still + 1 : 0;
        last = now;
    }
    return last;
}

void printFootprint(const char* label, const Footprint& f)
{
    std::printf("  %-7s threads %3ld  fds %3ld  rss %6.1f MiB  stream objects in /dev/shm %ld\n", label, f.threads,
                f.descriptors, f.residentMiB, f.shmObjects);
}

// Runs `rounds` rounds of `round`; prints progress, failures and the
// footprint before and after. True when every round succeeded and nothing
// grew.
bool phase(const char* name, int rounds, Soak& soak, const std::function<std::string(int)>& round)
{
    if (rounds <= 0) {
        return true;
    }
    std::printf("== %s: %d rounds (and one before them, not counted)\n", name, rounds);
    // One round first, so that what every round shares (library state,
    // threads of the pools) is there before the baseline.
    if (const std::string failure = round(-1); !failure.empty()) {
        std::printf("  first round: %s\n", failure.c_str());
        return false;
    }
    const Footprint before = settledFootprint(soak.daemonPid());
    const auto begin = Clock::now();
    std::vector<double> rss;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string failure = round(i);
        if (!failure.empty()) {
            ++failed;
            std::printf("  round %d: %s\n", i, failure.c_str());
            if (failed >= 3) {
                std::printf("  stopping after three failures\n");
                break;
            }
        }
        rss.push_back(footprintOf(soak.daemonPid()).residentMiB);
        if ((i + 1) % 100 == 0) {
            std::printf("  %d rounds, %.0f s, rss %.1f MiB\n", i + 1,
                        std::chrono::duration<double>(Clock::now() - begin).count(), rss.back());
        }
    }
    const Footprint after = settledFootprint(soak.daemonPid());
    printFootprint("before", before);
    printFootprint("after", after);
    const std::size_t half = rss.size() / 2;
    const double secondHalfFirst = rss.empty() ? 0 : rss[half];
    const double secondHalfMax = rss.empty() ? 0 : *std::max_element(rss.begin() + static_cast<long>(half), rss.end());
    std::printf("  rss over the second half: first %.1f  max %.1f  last %.1f MiB\n", secondHalfFirst, secondHalfMax,
                rss.empty() ? 0 : rss.back());
    const bool leaked = after.threads > before.threads || after.descriptors > before.descriptors ||
                        after.shmObjects > before.shmObjects;
    std::printf("  %s: %d of %d rounds failed, %s, %.0f s\n", name, failed, rounds,
                leaked ? "SOMETHING WAS LEFT BEHIND" : "nothing left behind",
                std::chrono::duration<double>(Clock::now() - begin).count());
    return failed == 0 && !leaked;
}

int run(int cycles, int unplugs, int kills)
{
    Soak soak;
    bool ok = true;
    {
        std::unique_ptr<ChildProcess> c = soak.session();
        ok &= phase("open/stream/close", cycles, soak, [&](int) { return soak.cycle(*c); });
    }
    {
        std::unique_ptr<ChildProcess> c = soak.session();
        ok &= phase("unplug mid-stream", unplugs, soak, [&](int) { return soak.unplug(*c); });
    }
    ok &= phase("kill 8 clients, one streaming", kills, soak, [&](int) { return soak.kill(); });
    if (!soak.teardowns().empty()) {
        std::vector<double>& t = soak.teardowns();
        std::sort(t.begin(), t.end());
        std::printf("  stream of the killed clients gone after: p50 %.0f ms  max %.0f ms\n", t[t.size() / 2], t.back());
    }
    if (!ok) {
        soak.keepLogs();
    }
    std::printf("soak %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::fprintf(stderr, "soak_bench runs as root (private system bus, installed clients, the emulator)\n");
        return 2;
    }
    ovtest::runUnderEmulator(argc, argv, OV_VCAM_TOOL_PATH);
    int cycles = 1000, unplugs = 1000, kills = 100;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && (arg == "--cycles" || arg == "--unplugs" || arg == "--kills")) {
            const int value = std::max(0, std::atoi(argv[++i]));
            (arg == "--cycles" ? cycles : arg == "--unplugs" ? unplugs : kills) = value;
        } else {
            std::fprintf(stderr, "usage: soak_bench [--cycles N] [--unplugs N] [--kills N]\n");
            return 2;
        }
    }
    try {
        return run(cycles, unplugs, kills);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_bench: %s\n", e.what());
        return 1;
    }
}
