// Soak of libusb context life cycles the way the daemon lives them, with our
// usbi_connect_device and usbi_hotplug_exit linked in:
//
//   context create -> open camera -> stream -> unplug mid-stream -> stop ->
//   close -> replug -> exit
//
//   libusb_soak [--cycles N]      (runs itself under the emulator)
//
// Per phase: median and 95th percentile in ms. Then what must stay flat over
// the cycles (resident memory, descriptors, threads) and what libusb logged
// at warning level or above: our teardown's lines ("ORVEL helper"), devices
// libusb_exit found still referenced, and everything else.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/process/device/uvc/uvc_library_context.h"
#include "app/process/device/uvc/uvc_stream.h"
#include "fixture/virtual_camera.h"
#include "fixture/virtual_camera_test.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Atomic because libusb can call the log callback from several threads at once. The totals run
// over the whole soak and are never reset between cycles.
std::atomic<int> g_orvelLines{0};
std::atomic<int> g_stillReferenced{0};
std::atomic<int> g_otherLines{0};
std::mutex g_otherMutex;
std::set<std::string> g_otherTexts;  // distinct other lines, guarded by g_otherMutex

// Sorts each line into exactly one counter by the first match: a line holding both marker texts
// counts only as an "ORVEL helper" line.
void LIBUSB_CALL countLine(libusb_context*, enum libusb_log_level, const char* line)
{
    if (std::strstr(line, "ORVEL helper") != nullptr) {
        ++g_orvelLines;
    } else if (std::strstr(line, "still referenced") != nullptr) {
        ++g_stillReferenced;
    } else {
        ++g_otherLines;
        std::string text = line;
        // Without its trailing newlines the text prints as one report line, and repeats that
        // differ only there collapse into one set entry. The counter still counts each repeat.
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::lock_guard lock(g_otherMutex);
        g_otherTexts.insert(text);
    }
}

// The user pointer is the cycle's `received` counter. It is atomic because frames arrive while
// main waits for the unplug.
void countFrame(uvc_frame_t*, void* frames)
{
    static_cast<std::atomic<int>*>(frames)->fetch_add(1);
}

// Counts directory entries, one per descriptor or thread in the /proc directories given. For
// /proc/self/fd the count includes the descriptor opendir itself holds, a constant one that does
// not disturb comparison between samples.
size_t entriesIn(const char* directory)
{
    size_t n = 0;
    if (DIR* dir = opendir(directory)) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n - 2;  // "." and ".."
}

// The second field of statm is the resident size in pages. With 4096-byte pages the factor is 4,
// so 5000 pages give 20000 KiB. An unreadable file gives 0.
long residentKiB()
{
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Sample {
    long residentKiB;
    size_t descriptors;
    size_t threads;
};

// The values fill Sample by position, so their order must follow the order of its fields.
Sample sample()
{
    return {residentKiB(), entriesIn("/proc/self/fd"), entriesIn("/proc/self/task")};
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool attached(ovtest::VirtualCamera& vcam, const std::string& name)
{
    const auto cameras = vcam.cameras();
    return std::find(cameras.begin(), cameras.end(), name) != cameras.end();
}

}  // namespace

int main(int argc, char** argv)
{
    ovtest::runUnderEmulator(argc, argv, OV_VCAM_TOOL_PATH);
    int cycles = 50;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--cycles") == 0) {
            cycles = std::atoi(argv[i + 1]);
        }
    }
    spdlog::set_level(spdlog::level::warn);
    // libusb reads this variable when a context is initialised, so it has to be set before the
    // first create. The callback below is global for the same reason: it needs no context and
    // serves those made later.
    setenv("LIBUSB_DEBUG", "2", 1);  // every context logs warnings and errors
    libusb_set_log_cb(nullptr, &countLine, LIBUSB_LOG_CB_GLOBAL);

    ovtest::VirtualCamera vcam;
    ovtest::CameraSpec spec;
    spec.serial = "SOAK1";
    const std::string name = vcam.add(spec, "soak").name;

    std::map<std::string, std::vector<double>> phases;
    std::vector<Sample> samples;
    int failures = 0;
    int frames = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto start = Clock::now();
        int error = 0;
        auto context = device_helper::UvcLibraryContext::create(&error);
        if (!context) {
            std::fprintf(stderr, "cycle %d: no context (%d)\n", cycle, error);
            return 1;
        }
        phases["create"].push_back(msSince(start));

        // libusb's udev thread may lag the replug by a few ms.
        start = Clock::now();
        uvc_device_t* device = nullptr;
        uvc_device_handle_t* handle = nullptr;
        // Up to 50 tries with 20 ms between them, so about a second of sleeping before the cycle
        // counts as failed. The "open" time includes these retries.
        for (int attempt = 0; attempt < 50 && handle == nullptr; ++attempt) {
            if (uvc_find_device(context->uvc(), &device, 0x04FC, 0, "SOAK1") == UVC_SUCCESS) {
                if (uvc_open(device, &handle) != UVC_SUCCESS) {
                    handle = nullptr;
                }
                // The search returned a reference of its own and an open handle holds another, so
                // this one is dropped whether or not the open worked. Kept, it would leave the
                // device referenced at libusb_exit.
                uvc_unref_device(device);
            }
            if (handle == nullptr) {
                std::this_thread::sleep_for(20ms);
            }
        }
        if (handle == nullptr) {
            ++failures;
            std::fprintf(stderr, "cycle %d: camera did not open\n", cycle);
            // The camera was not unplugged in this cycle, so it stays attached for the next one.
            // The cycle adds no later phase times and no sample.
            continue;
        }
        phases["open"].push_back(msSince(start));

        start = Clock::now();
        // Declared outside the block below so that the counter outlives the stream whose callback
        // writes to it.
        std::atomic<int> received{0};
        uvc_stream_ctrl_t ctrl{};
        {
            // The block ends the stream's life before uvc_close, since the stream works on this
            // handle.
            device_helper::UvcStream stream(handle, context->usb());
            vcam.setFault(name, ovtest::Fault::unplugMidStream(3));  // pulled out inside the stream's frame 4
            if (uvc_get_stream_ctrl_format_size(handle, &ctrl, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30) != UVC_SUCCESS ||
                stream.start(ctrl, &countFrame, &received) != UVC_SUCCESS) {
                ++failures;
                std::fprintf(stderr, "cycle %d: stream did not start\n", cycle);
            } else {
                if (!ovtest::waitUntil([&] { return !attached(vcam, name); }, 20s)) {
                    ++failures;
                    std::fprintf(stderr, "cycle %d: camera was not pulled mid-stream (%d frames)\n", cycle,
                                 received.load());
                    // Pulled by hand after the timeout, so that stop still runs against an absent
                    // camera and the replug can add the same name again.
                    vcam.remove(name);
                }
                phases["stream until unplug"].push_back(msSince(start));
                start = Clock::now();
                stream.stop();
                phases["stop"].push_back(msSince(start));
            }
        }
        frames += received.load();

        start = Clock::now();
        uvc_close(handle);
        phases["close"].push_back(msSince(start));

        start = Clock::now();
        // The camera returns while the old context is still alive, so the exit that follows runs
        // just after an arrival.
        vcam.add(spec, name);
        phases["replug"].push_back(msSince(start));

        start = Clock::now();
        context.reset();  // uvc_exit, event thread stopped, libusb_exit
        phases["exit"].push_back(msSince(start));
        // Taken with the context gone and the camera back, the same state each time, so that
        // samples can be compared.
        samples.push_back(sample());
    }

    std::printf("libusb context soak: %d cycles, %d failed, %d frames received\n", cycles, failures, frames);
    std::printf("%-22s %10s %10s %10s\n", "phase", "median ms", "p95 ms", "max ms");
    // The map prints phases in alphabetical order, not in the order they ran. A phase exists only
    // once a time was pushed, so no list is empty here. With 50 times, the median is index 25 and
    // the 95th percentile index 47.
    for (auto& [phase, times] : phases) {
        std::sort(times.begin(), times.end());
        std::printf("%-22s %10.2f %10.2f %10.2f\n", phase.c_str(), times[times.size() / 2],
                    times[std::min(times.size() - 1, times.size() * 95 / 100)], times.back());
    }
    // Resident memory, descriptors and threads after cycle 1 and at each
    // further quarter of the run: growth that goes on with the cycles is a leak.
    std::printf("%-12s %14s %12s %8s\n", "after cycle", "resident KiB", "descriptors", "threads");
    for (size_t quarter = 0; quarter <= 4 && !samples.empty(); ++quarter) {
        // With 50 samples the indexes are 0, 11, 24, 36 and 49. The max keeps the subtraction from
        // wrapping below zero when there are fewer than four samples.
        const size_t index = quarter == 0 ? 0 : std::max<size_t>(1, samples.size() * quarter / 4) - 1;
        const Sample& at = samples[index];
        std::printf("%-12zu %14ld %12zu %8zu\n", index + 1, at.residentKiB, at.descriptors, at.threads);
    }
    std::printf("libusb lines: ORVEL helper %d, still referenced %d, other warnings/errors %d\n", g_orvelLines.load(),
                g_stillReferenced.load(), g_otherLines.load());
    for (const std::string& text : g_otherTexts) {
        std::printf("  %s\n", text.c_str());
    }
    vcam.remove(name);
    // Only failed cycles decide the exit status. Growth and logged lines are printed for the
    // reader to judge.
    return failures == 0 ? 0 : 1;
}
