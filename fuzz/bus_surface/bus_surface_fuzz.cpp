// bus_surface_fuzz: the daemon's bus surface under a fuzzing client. The
// daemon's own executable serves an emulated camera on a private system bus;
// bus_fuzz_client (as the unprivileged account 65534) calls it with random
// and boundary arguments over several connections while the camera is used
// from its side too (button presses, stills, still pairs, an unplug and
// replug now and then). Meanwhile a second, well-behaved client asks for the
// version every quarter second. The run fails when
//  - the daemon ends (a crash) or does not answer the second client within
//    2 s,
//  - a call of the fuzzing client outlives its 30 s timeout, or takes all of it,
//  - the fuzzing achieved too little to mean anything: no camera opened, no
//    stream started, or a method with a reply never answered other than
//    with an error (a daemon that refuses everything must not pass),
//  - after the fuzzing, a fresh client cannot open the camera, stream from it
//    and close it,
//  - the daemon does not exit 0 on SIGTERM, or its standard error holds a
//    sanitizer report (in a sanitizer build: memory errors, undefined
//    behaviour, and the leak check at exit).
//
//   bus_surface_fuzz [--seconds S] [--seed N] [--connections K]
//
// Root only. Started outside the emulator it restarts itself under
// orvel-virtual-camera. Prints the fuzzing client's figures per method and
// "bus surface fuzz passed" or "bus surface fuzz FAILED: why"; the exit
// status is 0 only when it passed. The daemon's log directory is kept after
// a failure.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fixture/virtual_camera.h"
#include "framework/bus_interface/bus_names.h"
#include "installed_programs.h"
#include "private_system_bus.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovtest::ChildProcess;

constexpr uid_t kFuzzAccount = 65534;
const std::string kSerial = "FUZZ0001";
// What the clients must not inherit: a client running with the emulator's
// preload would not count as hardened, and is not admitted.
const std::vector<std::string> kEmulatorEnvironment = {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"};

struct Options {
    int seconds = 60;
    std::uint64_t seed = 0;
    int connections = 4;
};

bool startsWith(const std::optional<std::string>& line, const std::string& prefix)
{
    return line && line->rfind(prefix, 0) == 0;
}

// K of the client's "frames got=K ..." line; -1 for any other line.
long framesGot(const std::optional<std::string>& line)
{
    constexpr std::string_view kPrefix = "frames got=";
    if (!startsWith(line, std::string(kPrefix))) {
        return -1;
    }
    char* end = nullptr;
    const char* digits = line->c_str() + kPrefix.size();
    const long got = std::strtol(digits, &end, 10);
    return end != digits && (*end == ' ' || *end == '\0') ? got : -1;
}

// Whether `pid` has ended, without reaping it.
bool ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Threads and open descriptors of a process: "threads T fds F".
std::string footprint(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    auto count = [](const std::string& directory) {
        long n = 0;
        std::error_code error;
        for (auto it = fs::directory_iterator(directory, error); !error && it != fs::end(it); it.increment(error)) {
            ++n;
        }
        return n;
    };
    return "threads " + std::to_string(count(proc + "/task")) + " fds " + std::to_string(count(proc + "/fd"));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The sanitizer reports in the daemon's standard error, if any.
std::string sanitizerReport(const std::string& stderrText)
{
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "ERROR: ThreadSanitizer", "WARNING: ThreadSanitizer"}) {
        const std::size_t at = stderrText.find(marker);
        if (at != std::string::npos) {
            return stderrText.substr(at, 4000);
        }
    }
    return {};
}

class BusSurfaceFuzz {
public:
    explicit BusSurfaceFuzz(const Options& options)
        : options_(options), bus_(makeBus()),
          logDir_(fs::temp_directory_path() / ("bus-surface-fuzz-" + std::to_string(getpid()))),
          saveDir_(logDir_ + "/stills"), random_(options.seed)
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        fs::create_directories(saveDir_);
        // The fuzzing account may write here, and only here.
        fs::permissions(saveDir_, fs::perms::all | fs::perms::sticky_bit);
        fuzzClient_ = installed_.install(OV_BUS_FUZZ_CLIENT);
        testClient_ = installed_.install(OV_BUS_TEST_CLIENT);
        ovtest::CameraSpec spec;
        spec.serial = kSerial;
        camera_ = vcam_.add(spec).name;
        // A sanitizer build reports memory errors and undefined behaviour at
        // once and checks for leaks at exit; settings already given win.
        setenv("ASAN_OPTIONS", "halt_on_error=1:detect_leaks=1:verify_asan_link_order=0", 0);
        setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 0);
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "sh", "-c", "exec \"$0\" --log-dir \"$1\" 2>\"$1/daemon-stderr.txt\"", OV_DAEMON, logDir_});
        second_ = client();
        const auto deadline = Clock::now() + 30s;
        while (!startsWith(second_->ask("call GetVersion", 10s), "reply GetVersion")) {
            if (Clock::now() > deadline || ended(daemon_->pid())) {
                throw std::runtime_error("the daemon does not answer");
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    ~BusSurfaceFuzz()
    {
        second_.reset();
        if (daemon_) {
            daemon_->signal(SIGKILL);
        }
        std::error_code ignored;
        if (keepLogs_) {
            std::printf("the daemon's log: %s\n", logDir_.c_str());
            fs::remove_all(saveDir_, ignored);
        } else {
            fs::remove_all(logDir_, ignored);
        }
    }

    // The whole run; what failed, or nothing.
    std::string run()
    {
        std::string failure = fuzz();
        if (failure.empty()) {
            failure = cameraStillServes();
        }
        if (failure.empty()) {
            failure = daemonExitsCleanly();
        }
        keepLogs_ = !failure.empty();
        return failure;
    }

private:
    static std::unique_ptr<ovtest::PrivateSystemBus> makeBus()
    {
        // The bus, like the clients, runs without the emulator's preload.
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string saved = preload != nullptr ? preload : "";
        unsetenv("LD_PRELOAD");
        auto bus = std::make_unique<ovtest::PrivateSystemBus>();
        if (!saved.empty()) {
            setenv("LD_PRELOAD", saved.c_str(), 1);
        }
        return bus;
    }

    // A well-behaved client as root, driven line by line.
    std::unique_ptr<ChildProcess> client()
    {
        return std::make_unique<ChildProcess>(std::vector<std::string>{testClient_, "stdin"}, kEmulatorEnvironment,
                                              std::vector<std::string>{}, true);
    }

    // Runs the fuzzing client to its end while the second client checks the
    // daemon answers and the camera does things of its own.
    std::string fuzz()
    {
        std::printf("the daemon before the fuzzing: %s\n", footprint(daemon_->pid()).c_str());
        auto fuzzer = std::make_unique<ChildProcess>(
            ChildProcess::asAccount(kFuzzAccount, kFuzzAccount,
                                    {fuzzClient_, std::to_string(options_.seed), std::to_string(options_.seconds),
                                     std::to_string(options_.connections), saveDir_, kSerial}),
            kEmulatorEnvironment);
        const auto start = Clock::now();
        auto nextCameraEvent = start + 2s;
        std::vector<double> latencies;
        std::string failure;
        std::vector<std::string> report;  // the fuzzing client's lines
        while (failure.empty() && !ended(fuzzer->pid())) {
            while (std::optional<std::string> line = fuzzer->readLine(0ms)) {
                std::printf("  client: %s\n", line->c_str());
                report.push_back(*line);
            }
            const auto asked = Clock::now();
            const std::optional<std::string> version = second_->ask("call GetVersion", 2s);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            if (ended(daemon_->pid())) {
                failure = kDaemonEnded;
            } else if (!startsWith(version, "reply GetVersion")) {
                failure = "the daemon did not answer a second client within 2 s: " + version.value_or("(nothing)");
            } else if (Clock::now() > start + std::chrono::seconds(options_.seconds) + 120s) {
                failure = "the fuzzing client did not end";
            } else if (Clock::now() >= nextCameraEvent) {
                cameraEvent();
                nextCameraEvent = Clock::now() + 2s;
            }
            std::this_thread::sleep_for(250ms);
        }
        if (!failure.empty()) {
            fuzzer->signal(SIGKILL);  // nothing more to learn from its calls
        }
        const auto [status, rest] = fuzzer->finish();
        std::printf("%s", rest.c_str());
        std::istringstream restLines(rest);
        for (std::string line; std::getline(restLines, line);) {
            report.push_back(line);
        }
        std::sort(latencies.begin(), latencies.end());
        if (!latencies.empty()) {
            std::printf("second client's GetVersion during the fuzzing: %zu calls, p50 %.1f ms, max %.1f ms\n",
                        latencies.size(), latencies[latencies.size() / 2], latencies.back());
        }
        std::printf("camera events: %d button presses, %d stills, %d still pairs, %d unplugs\n", presses_, stills_,
                    pairs_, unplugs_);
        long saved = 0;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(saveDir_, error); !error && it != fs::end(it);
             it.increment(error)) {
            saved += it->is_regular_file(error) ? 1 : 0;
        }
        std::printf("still files saved by the fuzzing client's calls: %ld\n", saved);
        if (failure == kDaemonEnded) {
            if (const std::string report = daemonSanitizerReport(); !report.empty()) {
                failure += "; its sanitizer report:\n" + report;
            }
        }
        if (failure.empty() && status != 0) {
            failure = "the fuzzing client ended with status " + std::to_string(status) +
                      " (a call outlived its timeout, or the client crashed)";
        }
        if (failure.empty()) {
            failure = achievedEnough(report);
        }
        return failure;
    }

    // The fuzzing client's report shows calls that did something: cameras
    // opened, streams started, and an answer that was no error for every
    // method that has one.
    static std::string achievedEnough(const std::vector<std::string>& report)
    {
        auto count = [&](const std::string& prefix, const std::string& key) -> long {
            for (const std::string& line : report) {
                if (line.rfind(prefix, 0) == 0) {
                    const std::size_t at = line.find(key, prefix.size());
                    return at == std::string::npos ? 0 : std::atol(line.c_str() + at + key.size());
                }
            }
            return -1;
        };
        if (count("achieved cameras_opened ", "") <= 0) {
            return "the fuzzing opened no camera";
        }
        if (count("achieved StartStreaming_true ", "") <= 0 &&
            count("achieved StartStreamingWithOptions_true ", "") <= 0) {
            return "the fuzzing started no stream";
        }
        for (const ov::bus::MethodSignature& method : ov::bus::kMethods) {
            if (method.noReply) {
                continue;
            }
            const long ok = count("method " + std::string(method.name) + " ", "ok=");
            if (ok <= 0) {
                return "no call of " + std::string(method.name) + " was answered other than with an error";
            }
        }
        return {};
    }

    // The camera's side: its button, a still, a still pair, or now and then
    // an unplug and replug.
    void cameraEvent()
    {
        switch (std::uniform_int_distribution<int>(0, 9)(random_)) {
        case 0:
            vcam_.remove(camera_);
            std::this_thread::sleep_for(300ms);
            {
                ovtest::CameraSpec spec;
                spec.serial = kSerial;
                camera_ = vcam_.add(spec, camera_).name;
            }
            ++unplugs_;
            break;
        case 1:
        case 2:
        case 3:
            vcam_.pressButton(camera_);
            std::this_thread::sleep_for(100ms);
            vcam_.releaseButton(camera_);
            ++presses_;
            break;
        case 4:
        case 5:
        case 6:
            vcam_.requestStill(camera_);
            ++stills_;
            break;
        default:
            vcam_.requestStillPair(camera_);
            ++pairs_;
            break;
        }
    }

    // A fresh client opens the camera, streams from it and closes it.
    std::string cameraStillServes()
    {
        std::printf("the daemon after the fuzzing: %s\n", footprint(daemon_->pid()).c_str());
        std::unique_ptr<ChildProcess> c = client();
        const std::string open = "call OpenDevice 1276 23041 " + kSerial;
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            const std::optional<std::string> reply = c->ask(open, 15s);
            if (startsWith(reply, "reply OpenDevice \"") && !startsWith(reply, "reply OpenDevice \"\"")) {
                break;
            }
            if (Clock::now() > deadline) {
                return "after the fuzzing a fresh client could not open the camera: " + reply.value_or("(nothing)");
            }
            std::this_thread::sleep_for(200ms);
        }
        if (!startsWith(c->ask("call StartStreaming @ 640 480 30 7", 15s), "reply StartStreaming true")) {
            return "after the fuzzing the camera did not stream";
        }
        c->ask("read", 5s);
        // A fresh client: "got=" counts this stream's notices alone.
        const std::optional<std::string> frames = c->ask("frames +3 5000", 10s);
        if (framesGot(frames) < 3) {
            return "after the fuzzing the stream delivered too few frames: " + frames.value_or("(nothing)");
        }
        c->ask("unread", 5s);
        if (!startsWith(c->ask("call StopStreaming @", 15s), "reply StopStreaming") ||
            !startsWith(c->ask("call CloseDevice @", 15s), "sent CloseDevice")) {
            return "after the fuzzing the stream did not stop or the camera did not close";
        }
        return {};
    }

    std::string daemonExitsCleanly()
    {
        second_.reset();
        daemon_->signal(SIGTERM);
        const int status = daemon_->finish().first;
        daemon_.reset();
        const std::string report = daemonSanitizerReport();
        std::printf("the daemon exited with status %d on SIGTERM; sanitizer reports: %s\n", status,
                    report.empty() ? "none" : "see below");
        if (!report.empty()) {
            return "the daemon's standard error holds a sanitizer report:\n" + report;
        }
        if (status != 0) {
            return "the daemon exited with status " + std::to_string(status);
        }
        return {};
    }

    // The daemon writes its standard error into its log directory once its
    // logging is set up; what came before that goes to daemon-stderr.txt.
    std::string daemonSanitizerReport() const
    {
        for (const char* file : {"/device_helper_stderr.log", "/daemon-stderr.txt"}) {
            if (std::string report = sanitizerReport(readFile(logDir_ + file)); !report.empty()) {
                return report;
            }
        }
        return {};
    }

    static constexpr const char* kDaemonEnded = "the daemon ended during the fuzzing";

    Options options_;
    std::unique_ptr<ovtest::PrivateSystemBus> bus_;
    ovtest::InstalledPrograms installed_;
    ovtest::VirtualCamera vcam_;
    std::string logDir_;
    std::string saveDir_;
    std::string fuzzClient_;
    std::string testClient_;
    std::string camera_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> second_;
    std::mt19937_64 random_;
    int presses_ = 0, stills_ = 0, pairs_ = 0, unplugs_ = 0;
    bool keepLogs_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::fprintf(stderr, "bus_surface_fuzz runs as root (private system bus, installed clients, the emulator)\n");
        return 2;
    }
    ovtest::runUnderEmulator(argc, argv, OV_VCAM_TOOL_PATH);
    Options options;
    options.seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--seconds") {
            options.seconds = std::max(1, std::atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--seed") {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && arg == "--connections") {
            options.connections = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bus_surface_fuzz [--seconds S] [--seed N] [--connections K]\n");
            return 2;
        }
    }
    std::printf("bus surface fuzz: %d s, seed %llu, %d connections\n", options.seconds,
                static_cast<unsigned long long>(options.seed), options.connections);
    try {
        BusSurfaceFuzz fuzz(options);
        const std::string failure = fuzz.run();
        if (!failure.empty()) {
            std::printf("bus surface fuzz FAILED: %s\n", failure.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::printf("bus surface fuzz FAILED: %s\n", e.what());
        return 1;
    }
    std::printf("bus surface fuzz passed\n");
    return 0;
}
