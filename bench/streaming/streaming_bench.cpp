// The frame pipeline measured against the limit of its path: single-thread
// TurboJPEG decoding (fast DCT, header + decompress into one buffer) of the
// same JPEG set, in the same run. Absolute figures drift between runs on
// shared machines, and within a run; the ratios are what count.
//
//   streaming_bench [--seconds N] [--only throughput|latency|camera]
//                                     all figures, or one group (runs itself under the emulator)
//                   [--placement unpinned|same|near|far|all]
//                                     where the decoder and the reader run (below)
//
// Frames are camera-like: a smooth picture with sensor noise, 4:2:2, about
// 170 KB at 1920x1080 and 90 KB at 1280x720, generated from a fixed seed. The
// client is another process (this program with --reader) that reads every
// byte of each frame.
//
// A frame's decode inside the pipeline is its write into the slot: from the
// video thread's claim of the slot to its post that the slot is full, with
// the frame's header read, as the raw decoding does per frame (the claim,
// the decompression and the post of this process are timed, see sem_trywait,
// tjDecompress2 and sem_post below).
//
// Where the reader runs relative to the decoder changes what a decode costs:
// the decode's stores into lines the reader has just read wait for them to
// come back from the reader's cache, the more so the farther away it is.
// Before each group the round trip of a cache line is measured between every
// two CPUs (near: sharing a cache; far: in another cache domain; see
// cpu_placement.h), and each group says where the reader read the frame
// before each decode, relative to that decode's CPU. Unpinned (the default),
// the scheduler decides. The other placements pin the video thread and the
// raw decoding to one CPU and the reader to the same CPU, to a near one or to
// a far one (all: each in turn), the rest of the process off both, chosen
// among the idlest CPUs; the pair is measured again at the end, since the
// machine moves vCPUs between cache domains. A placement the machine cannot
// give (on 2 vCPUs near and far cannot be told apart) is said and skipped.
//
//  * throughput: frames handed to the service's frame callback as fast as it
//    takes them (no USB; each frame the video thread takes is replaced at
//    once), delivered frames/s against the raw decode rate, the two taking
//    turns in half-second slices; and where each frame's time went (decode,
//    reader wake, reader reading, slot idle), with the ceiling of one slot;
//    and what the reader's read costs the next decode: with a reader that
//    reads every byte in one quarter second and nothing in the next, the
//    decodes that follow a full read against those that follow none;
//  * latency and drops: frames handed over at 30 and 60 fps by a stand-in of
//    the streaming layer (the frame completes on one thread, its callback
//    thread is woken to deliver it); time from completion to the reader
//    waking, minus the time that frame's own decode took inside the
//    pipeline, and in full; drops counted from the first frame after the
//    reader opened the channel. Baselines: one thread hand-over, and the
//    path's structure alone (three hand-overs, nothing else);
//  * CPU and drops through the emulated camera at 30 and 60 fps: this
//    process's CPU (the daemon side: USB, callback, decode) per delivered
//    frame against the raw decode CPU per frame (measured just before and
//    after); the part spent inside the USB device's requests, which under
//    the emulator is umockdev's socket traffic (see ioctl below); CPU by
//    thread; and the same stream as native MJPEG records, whose CPU (USB
//    path, the emulation's in-process share, pipeline without decode) taken
//    from the first leaves what the decoding itself costs; and, with the
//    alternating reader, the decode's CPU after a full read against after
//    none at the camera's pace; a second baseline, raw decoding at the
//    camera's pace with the thread asleep between frames.

#include <dlfcn.h>
#include <sched.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <turbojpeg.h>

#include "app/process/device/device_helper_service_impl.h"
#include "app/process/device/uvc/uvc_stream_assembler.h"
#include "app/process/device/uvc/uvc_stream_frame.h"
#include "cpu_placement.h"
#include "fixture/virtual_camera.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"

extern char** environ;

namespace {

using device_helper::DeviceHelperServiceImpl;
using device_helper::UvcFrameBuffer;
using device_helper::UvcStreamFrame;
using streaming_bench::CacheMap;
using streaming_bench::Placement;
using streaming_bench::Relation;
using streaming_bench::relationName;
namespace fs = std::filesystem;

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of this process's threads by name, from the scheduler's own
// nanosecond counters.
std::map<std::string, double> threadCpuByName()
{
    std::map<std::string, double> byName;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm");
        std::ifstream schedFile(task.path() / "schedstat");
        std::string comm;
        double runNs = 0;
        if (std::getline(commFile, comm) && (schedFile >> runNs)) {
            byName[comm] += runNs / 1e9;
        }
    }
    return byName;
}

// CPU time this process spent inside the USB device's requests (usbfs
// ioctls): under the emulator, umockdev's socket round trips to the emulator
// process; with a camera, the kernel's handling of the same requests. See
// ioctl below.
std::atomic<int64_t> usbRequestCpuNs{0};

// ---------------------------------------------------------------- decode timing

// One frame's write into the slot, as the video thread does it: from its
// claim of the slot (the successful sem_trywait) to its post that the slot
// is full (the next sem_post), so that whatever the write does around the
// TurboJPEG decompression counts; plus the frame's header read, which the
// raw decoding it is compared with does too.
struct DecodeSpan {
    int64_t startNs;
    int64_t endNs;
    double cpuSeconds;  // the thread's CPU time from the start to the end
    int64_t headerNs;  // the frame's header read, before the claim
    double headerCpuSeconds;
    int cpu;  // where the decompression ended
};

// The frame write's time and CPU time, header read included: comparable
// with the raw decoding's header + decompress per frame.
double writeMicroseconds(const DecodeSpan& decode)
{
    return static_cast<double>(decode.endNs - decode.startNs + decode.headerNs) / 1e3;
}

double writeCpuMicroseconds(const DecodeSpan& decode)
{
    return (decode.cpuSeconds + decode.headerCpuSeconds) * 1e6;
}

std::atomic<bool> recordDecodes{false};
std::mutex decodeMutex;
std::vector<DecodeSpan> decodeSpans;  // guarded by decodeMutex, in end order

// Every header read of this process (the video thread's first step with a
// frame it took from the queue; the raw decoding's are counted too, unused)
// is counted, so the throughput run can hand over the next frame the moment
// one is taken; see tjDecompressHeader3 below.
std::mutex takenMutex;
std::condition_variable takenCv;
uint64_t framesTaken = 0;  // guarded by takenMutex

// Where a picture is recognised: a few bytes in the middle of the BGR frame.
constexpr size_t kFingerprintBytes = 8;
uint64_t fingerprintAt(const uint8_t* bgr, size_t bytes)
{
    uint64_t value = 0;
    std::memcpy(&value, bgr + bytes / 2, kFingerprintBytes);
    return value;
}

// ---------------------------------------------------------------- the reader process

// One frame the reader took: when it woke, when it gave the slot back, and
// which picture it was.
struct ReadRecord {
    int64_t wakeNs = 0;
    int64_t releaseNs = 0;
    uint64_t fingerprint = 0;
    int cpu = -1;  // where the reader was when it gave the slot back
};

// How the reader treats each frame.
enum class ReadMode {
    everyByte,  // reads every byte, as a client that uses the picture would
    alternate,  // every byte in even quarter seconds of the monotonic clock, nothing in odd ones
};

constexpr int64_t kReadPhaseNs = 250000000;

bool readsInPhase(int64_t ns)
{
    return (ns / kReadPhaseNs) % 2 == 0;
}

int readerMain(char** argv)
{
    const int width = std::atoi(argv[5]);
    const int height = std::atoi(argv[6]);
    const ReadMode mode = std::strcmp(argv[7], "alternate") == 0 ? ReadMode::alternate : ReadMode::everyByte;
    if (const int cpu = std::atoi(argv[8]); cpu >= 0) {
        streaming_bench::pinCallingThread({cpu});
    }
    std::vector<ReadRecord> records;
    records.reserve(100000);
    uint64_t everyByte = 0;
    try {
        ov::binder::FrameChannelReader reader(argv[2], argv[3], argv[4]);
        std::printf("ready\n");
        std::fflush(stdout);
        while (reader.waitFrame(std::chrono::milliseconds(1500))) {
            const int64_t wake = monotonicNs();
            // 0 x 0: native MJPEG records.
            const std::span<const uint8_t> pixels =
                width > 0 ? reader.bgrFrame(width, height) : reader.mjpegFrame().payload;
            const auto* words = reinterpret_cast<const uint64_t*>(pixels.data());
            const bool readAll = mode == ReadMode::everyByte || readsInPhase(wake);
            uint64_t sum = 0;
            for (size_t i = 0; i < (readAll ? pixels.size() / 8 : 0); ++i) {
                sum ^= words[i];
            }
            everyByte ^= sum;
            const uint64_t fingerprint = width > 0 ? fingerprintAt(pixels.data(), pixels.size()) : 0;
            records.push_back({wake, monotonicNs(), fingerprint, sched_getcpu()});
            reader.release();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reader: %s\n", e.what());
        return 2;
    }
    for (const ReadRecord& r : records) {
        std::printf("%lld %lld %llx %d\n", static_cast<long long>(r.wakeNs), static_cast<long long>(r.releaseNs),
                    static_cast<unsigned long long>(r.fingerprint), r.cpu);
    }
    std::fprintf(stderr, "reader checksum %llx\n", static_cast<unsigned long long>(everyByte));
    return 0;
}

// Runs this program as the reader, pinned to `cpu` unless it is -1; its
// output comes through a pipe.
class ReaderProcess {
public:
    ReaderProcess(const std::string& self, const std::string& shm, const std::string& sn, const std::string& se,
                  int width, int height, int cpu, ReadMode mode = ReadMode::everyByte)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string w = std::to_string(width), h = std::to_string(height), c = std::to_string(cpu);
        const char* args[] = {
            self.c_str(), "--reader", shm.c_str(), sn.c_str(),
            se.c_str(),   w.c_str(),  h.c_str(),   mode == ReadMode::alternate ? "alternate" : "every-byte",
            c.c_str(),    nullptr};
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0) {
            throw std::runtime_error("posix_spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        char line[256];
        bool ready = false;
        while (!ready && fgets(line, sizeof line, out_)) {
            ready = std::strncmp(line, "ready", 5) == 0;  // anything else is the libraries' chatter
        }
        if (!ready) {
            throw std::runtime_error("the reader did not open the channel");
        }
    }

    // Waits for the reader to end (its waits time out once frames stop).
    std::vector<ReadRecord> collect()
    {
        std::vector<ReadRecord> records;
        long long wake = 0;
        long long release = 0;
        unsigned long long fingerprint = 0;
        int cpu = -1;
        char line[256];
        while (fgets(line, sizeof line, out_)) {
            if (std::sscanf(line, "%lld %lld %llx %d", &wake, &release, &fingerprint, &cpu) == 4) {
                records.push_back({wake, release, fingerprint, cpu});
            }
        }
        fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        return records;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// ---------------------------------------------------------------- frames

struct JpegSet {
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<uint64_t> fingerprints;  // of each file's BGR decode
    double meanBytes() const
    {
        double sum = 0;
        for (const auto& j : jpegs) {
            sum += static_cast<double>(j.size());
        }
        return sum / static_cast<double>(jpegs.size());
    }
    int indexOf(uint64_t fingerprint) const
    {
        const auto it = std::find(fingerprints.begin(), fingerprints.end(), fingerprint);
        return it == fingerprints.end() ? -1 : static_cast<int>(it - fingerprints.begin());
    }
};

std::vector<uint8_t> compress(const std::vector<uint8_t>& bgr, int width, int height, int quality)
{
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, bgr.data(), width, width * 3, height, TJPF_BGR, &out, &size, TJSAMP_422, quality,
                TJFLAG_FASTDCT);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

// A smooth scene (gradients and a few soft shapes) with sensor noise of the
// given strength.
std::vector<uint8_t> cameraPicture(int width, int height, int frame, double noise, std::mt19937& random)
{
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    std::normal_distribution<double> grain(0.0, noise);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
            const double shade = 90 + 80 * fx + 40 * fy + 30 * std::sin(6.0 * fx + frame * 0.3) * std::cos(4.0 * fy);
            uint8_t* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                const double v = shade + 15 * c - 15 + grain(random);
                p[c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return bgr;
}

JpegSet makeJpegSet(int width, int height, double targetBytes, int count)
{
    JpegSet set;
    set.width = width;
    set.height = height;
    constexpr int kQuality = 85;
    // The noise strength that gives the target size, found on the first frame.
    double low = 0.5, high = 40.0, noise = 8.0;
    for (int step = 0; step < 10; ++step) {
        noise = (low + high) / 2;
        std::mt19937 random(1234);
        const size_t size = compress(cameraPicture(width, height, 0, noise, random), width, height, kQuality).size();
        (static_cast<double>(size) > targetBytes ? high : low) = noise;
    }
    std::mt19937 random(42);
    tjhandle decoder = tjInitDecompress();
    for (int i = 0; i < count; ++i) {
        set.jpegs.push_back(compress(cameraPicture(width, height, i, noise, random), width, height, kQuality));
        std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
        tjDecompress2(decoder, set.jpegs.back().data(), set.jpegs.back().size(), bgr.data(), width, width * 3, height,
                      TJPF_BGR, TJFLAG_FASTDCT);
        set.fingerprints.push_back(fingerprintAt(bgr.data(), bgr.size()));
    }
    tjDestroy(decoder);
    return set;
}

struct RawDecode {
    double fps = 0;
    double cpuPerFrame = 0;
};

// One raw decode, as the video thread does it: header, then decompress.
void decodeOne(tjhandle handle, const std::vector<uint8_t>& jpeg, uint8_t* out)
{
    int w = 0, h = 0, sub = 0, cs = 0;
    tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs);
    tjDecompress2(handle, jpeg.data(), jpeg.size(), out, w, w * 3, h, TJPF_BGR, TJFLAG_FASTDCT);
}

// The limit: header + decompress of every file in turn into one buffer.
RawDecode measureRawDecode(const JpegSet& set, double seconds)
{
    tjhandle handle = tjInitDecompress();
    std::vector<uint8_t> out(static_cast<size_t>(set.width) * set.height * 3);
    const double cpuStart = threadCpuSeconds();
    const int64_t start = monotonicNs();
    int frames = 0;
    while (monotonicNs() - start < static_cast<int64_t>(seconds * 1e9)) {
        decodeOne(handle, set.jpegs[static_cast<size_t>(frames) % set.jpegs.size()], out.data());
        ++frames;
    }
    RawDecode result;
    const double elapsed = static_cast<double>(monotonicNs() - start) / 1e9;
    result.fps = frames / elapsed;
    result.cpuPerFrame = (threadCpuSeconds() - cpuStart) / frames;
    tjDestroy(handle);
    return result;
}

// The same decoding at a camera's pace: one frame per period, the thread
// asleep in between, as the video thread is. Its CPU per frame, median.
double measureRawDecodeCpuAtPace(const JpegSet& set, int fps, int frames)
{
    tjhandle handle = tjInitDecompress();
    std::vector<uint8_t> out(static_cast<size_t>(set.width) * set.height * 3);
    std::vector<double> cpu;
    const auto period = std::chrono::nanoseconds(1000000000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
        const double start = threadCpuSeconds();
        decodeOne(handle, set.jpegs[static_cast<size_t>(i) % set.jpegs.size()], out.data());
        cpu.push_back(threadCpuSeconds() - start);
    }
    tjDestroy(handle);
    std::sort(cpu.begin(), cpu.end());
    return cpu.empty() ? 0 : cpu[cpu.size() / 2];
}

// Frames the reader got, in order, as file indices; drops between them.
struct Delivery {
    std::vector<int> files;
    int drops = 0;
    bool firstIsFirstSent = false;
};

Delivery delivered(const JpegSet& set, const std::vector<ReadRecord>& records, int firstSent)
{
    Delivery d;
    const int n = static_cast<int>(set.jpegs.size());
    for (const ReadRecord& record : records) {
        d.files.push_back(set.indexOf(record.fingerprint));
    }
    for (size_t i = 1; i < d.files.size(); ++i) {
        d.drops += ((d.files[i] - d.files[i - 1] - 1) % n + n) % n;
    }
    d.firstIsFirstSent = !d.files.empty() && d.files.front() == firstSent;
    return d;
}

// ---------------------------------------------------------------- a streaming session without USB

// An emulated camera whose stream never completes a frame: the service
// starts a real stream (channel, decompressor, threads) and the benchmark
// hands it frames itself.
class InjectedSession {
public:
    InjectedSession(ovtest::VirtualCamera& vcam, DeviceHelperServiceImpl& service, int width, int height)
        : vcam_(vcam), service_(service)
    {
        ovtest::CameraSpec spec;
        ovtest::FormatSpec mjpeg;
        mjpeg.frames = {{static_cast<uint16_t>(width), static_cast<uint16_t>(height), {ovtest::intervalForFps(30)}}};
        spec.formats = {mjpeg};
        camera_ = vcam.add(spec).name;
        vcam.setFault(camera_, ovtest::Fault::neverCompleteUrbs());
        id_ = openWithRetries(service, spec);
        if (!service.startStreaming(id_, width, height, 30, 7, shm, sn, se)) {
            throw std::runtime_error("stream start failed");
        }
        ref_ = service.getSession(id_);
    }
    ~InjectedSession()
    {
        ref_ = {};
        service_.closeDevice(id_);
        vcam_.remove(camera_);
    }

    static std::string openWithRetries(DeviceHelperServiceImpl& service, const ovtest::CameraSpec& spec)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::string id = service.openDevice(spec.vendorId, spec.productId, *spec.serial);
            if (!id.empty()) {
                return id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("open failed");
    }

    device_helper::CameraSession* session() const { return ref_.get(); }
    size_t queued() const { return ref_->rawFrames().size(); }

    std::string shm, sn, se;

private:
    ovtest::VirtualCamera& vcam_;
    DeviceHelperServiceImpl& service_;
    std::string camera_;
    std::string id_;
    device_helper::SessionRef ref_;
};

UvcStreamFrame frameOf(const std::vector<uint8_t>& jpeg, int width, int height)
{
    UvcStreamFrame frame{};
    frame.frame.data = const_cast<uint8_t*>(jpeg.data());
    frame.frame.data_bytes = jpeg.size();
    frame.frame.width = static_cast<uint32_t>(width);
    frame.frame.height = static_cast<uint32_t>(height);
    frame.frame.frame_format = UVC_FRAME_FORMAT_MJPEG;
    return frame;
}

std::vector<UvcStreamFrame> framesOf(const JpegSet& set)
{
    std::vector<UvcStreamFrame> frames;
    for (const auto& jpeg : set.jpegs) {
        frames.push_back(frameOf(jpeg, set.width, set.height));
    }
    return frames;
}

// Stands in for the streaming layer's hand-over: complete() stamps the
// frame's completion and wakes the callback thread, which delivers it.
class CallbackThread {
public:
    explicit CallbackThread(device_helper::CameraSession* session) : session_(session), thread_([this] { run(); }) { }
    ~CallbackThread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void complete(const UvcStreamFrame& frame)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = frame;
            fresh_ = true;
        }
        cv_.notify_all();
    }

private:
    void run()
    {
        for (;;) {
            UvcStreamFrame frame{};
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || fresh_; });
                if (stop_) {
                    return;
                }
                frame = pending_;
                fresh_ = false;
            }
            device_helper::CameraSession::frameCallbackStatic(&frame.frame, session_);
        }
    }
    device_helper::CameraSession* session_;
    std::mutex mutex_;
    std::condition_variable cv_;
    UvcStreamFrame pending_{};
    bool fresh_ = false;
    bool stop_ = false;
    std::thread thread_;
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double mean = 0;
};

Percentiles percentiles(std::vector<double> values)
{
    Percentiles p;
    if (values.empty()) {
        return p;
    }
    std::sort(values.begin(), values.end());
    p.p50 = values[values.size() / 2];
    p.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    p.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    return p;
}

// The pipeline and the raw decoding take turns in slices of this length.
constexpr double kThroughputSliceSeconds = 0.5;

// Delivered frames/s, and where each frame's time went.
struct Throughput {
    double fps = 0;
    Percentiles decodeUs;         // the decode into the slot
    Percentiles decodeCpuUs;      // the video thread's CPU time during it
    Percentiles readerWakeUs;     // decode end to the reader awake
    Percentiles readerBusyUs;     // the reader reading every byte, until it gives the slot back
    Percentiles slotIdleUs;       // slot given back to the next decode's start
    double rawFps = 0;            // raw decoding in the slices between the pipeline's
    std::map<Relation, std::vector<double>> writesByReaderPlace;
    int slices = 0;
    int slicesKept = 0;  // whose pinned pair kept its relation: the figures are theirs
};

// Hands the injected session frames as fast as the pipeline takes them for
// the given time: each frame the video thread takes out of the queue is
// replaced at once, so the queue never runs dry and never overflows. Every
// decode of that time is recorded. Returns the time window.
std::pair<int64_t, int64_t> feedAsFastAsTaken(InjectedSession& injected, std::vector<UvcStreamFrame>& frames,
                                              size_t& k, double seconds)
{
    recordDecodes.store(true);
    const int64_t start = monotonicNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    uint64_t taken = 0;
    while (monotonicNs() < end) {
        while (injected.queued() < 2) {
            device_helper::CameraSession::frameCallbackStatic(&frames[k % frames.size()].frame, injected.session());
            ++k;
        }
        std::unique_lock<std::mutex> lock(takenMutex);
        takenCv.wait_for(lock, std::chrono::milliseconds(5), [&taken] { return framesTaken != taken; });
        taken = framesTaken;
    }
    // Let the queue run dry before anything else runs.
    while (injected.queued() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    recordDecodes.store(false);
    return {start, end};
}

std::vector<DecodeSpan> takeDecodeSpans()
{
    std::vector<DecodeSpan> decodes;
    std::lock_guard<std::mutex> lock(decodeMutex);
    decodes.swap(decodeSpans);
    return decodes;
}

// The last decode that ended before `ns`, if any.
const DecodeSpan* lastDecodeEndedBefore(const std::vector<DecodeSpan>& decodes, int64_t ns)
{
    const auto after = std::upper_bound(decodes.begin(), decodes.end(), ns,
                                        [](int64_t t, const DecodeSpan& span) { return t < span.endNs; });
    return after == decodes.begin() ? nullptr : &*std::prev(after);
}

// The decode of the frame the reader took as records[r]: the last one that
// ended before the reader woke, if it started after the reader gave the
// frame before back (until then the slot was the reader's).
const DecodeSpan* frameDecode(const std::vector<DecodeSpan>& decodes, const std::vector<ReadRecord>& records, size_t r)
{
    const DecodeSpan* decode = r == 0 ? nullptr : lastDecodeEndedBefore(decodes, records[r].wakeNs);
    return decode != nullptr && decode->startNs >= records[r - 1].releaseNs ? decode : nullptr;
}

// ---------------------------------------------------------------- where the decoder and the reader run

// The time slices of a measurement whose pinned pair kept its relation: only
// the frames the reader woke for inside them count.
struct KeptWindows {
    std::vector<std::pair<int64_t, int64_t>> windows;
    int slices = 0;  // kept or not
    bool contains(int64_t ns) const
    {
        return std::any_of(windows.begin(), windows.end(),
                           [ns](const auto& window) { return ns >= window.first && ns < window.second; });
    }
};

// Each decode matched to the frame the reader read before it, by where that
// read ran relative to the decode: the decodes' write times by relation.
std::map<Relation, std::vector<double>> writesByReaderPlace(const CacheMap& map, const std::vector<DecodeSpan>& decodes,
                                                            const std::vector<ReadRecord>& records,
                                                            const KeptWindows* kept = nullptr)
{
    std::map<Relation, std::vector<double>> byPlace;
    for (size_t r = 1; r < records.size(); ++r) {
        if (kept != nullptr && !kept->contains(records[r].wakeNs)) {
            continue;
        }
        if (const DecodeSpan* decode = frameDecode(decodes, records, r)) {
            byPlace[map.relation(records[r - 1].cpu, decode->cpu)].push_back(writeMicroseconds(*decode));
        }
    }
    return byPlace;
}

// "where the reader read the frame before each decode: same CPU 2 %, far 98 % of 1830
// decodes", with each share's decode p50 against `rawUs` when that is given.
std::string whereTheReaderRan(const std::map<Relation, std::vector<double>>& byPlace, double rawUs = 0)
{
    size_t total = 0;
    for (const auto& [relation, writes] : byPlace) {
        total += writes.size();
    }
    std::string text = "    where the reader read the frame before each decode:";
    for (const auto& [relation, writes] : byPlace) {
        char part[160];
        std::snprintf(part, sizeof part, " %s %.0f %%", relationName(relation),
                      100.0 * static_cast<double>(writes.size()) / static_cast<double>(total));
        text += part;
        if (rawUs > 0) {
            std::snprintf(part, sizeof part, " (decode p50 %.2f x raw)", percentiles(writes).p50 / rawUs);
            text += part;
        }
        text += ",";
    }
    char end[64];
    std::snprintf(end, sizeof end, " of %zu decodes\n", total);
    return (total == 0 ? std::string("    where the reader read the frame before each decode: no decode matched,")
                       : text) +
           end;
}

// The same, but none for the first frame after a pause (the slot was free
// for more than 10 ms, so no decode was waiting for it).
const DecodeSpan* decodeBefore(const std::vector<DecodeSpan>& decodes, const std::vector<ReadRecord>& records,
                               size_t r)
{
    if (r == 0 || records[r].wakeNs - records[r - 1].releaseNs > 10000000) {
        return nullptr;
    }
    return frameDecode(decodes, records, r);
}

// What the reader's read of a frame costs the decode of the next one: with a
// reader that reads every byte in one quarter second and nothing in the next
// (ReadMode::alternate), each decode is classed by what the reader did with
// the frame before. On a machine whose cores must hand over cache lines, the
// decode's writes into lines the reader has just read wait for them.
struct DecodeAfterRead {
    Percentiles afterFullReadUs;
    Percentiles afterNoReadUs;
    int slices = 0;
    int slicesKept = 0;
};

DecodeAfterRead splitByPreviousRead(const std::vector<DecodeSpan>& decodes, const std::vector<ReadRecord>& records,
                                    double (*microseconds)(const DecodeSpan&), const KeptWindows* kept = nullptr)
{
    std::vector<double> afterFull, afterNone;
    for (size_t r = 1; r < records.size(); ++r) {
        if (kept != nullptr && !kept->contains(records[r].wakeNs)) {
            continue;
        }
        if (const DecodeSpan* decode = frameDecode(decodes, records, r)) {
            (readsInPhase(records[r - 1].wakeNs) ? afterFull : afterNone).push_back(microseconds(*decode));
        }
    }
    return {percentiles(afterFull), percentiles(afterNone), 0, 0};
}

// Of the drops, those that follow a frame the reader still held when the
// next frame came (one period after that frame's decode started): the video
// thread found the slot busy because the reader was late, waking or reading.
int dropsWhileSlotHeld(const JpegSet& set, const Delivery& delivery, const std::vector<ReadRecord>& records,
                       const std::vector<DecodeSpan>& decodes, int fps)
{
    const int n = static_cast<int>(set.jpegs.size());
    const int64_t periodNs = 1000000000 / fps;
    int held = 0;
    for (size_t i = 1; i < delivery.files.size(); ++i) {
        const int missing = ((delivery.files[i] - delivery.files[i - 1] - 1) % n + n) % n;
        const DecodeSpan* decode = lastDecodeEndedBefore(decodes, records[i - 1].wakeNs);
        // Only that frame's own decode (decodes may be recorded for part of the run).
        if (missing > 0 && decode != nullptr && decode->endNs > records[i - 1].wakeNs - periodNs &&
            records[i - 1].releaseNs > decode->startNs + periodNs) {
            held += missing;
        }
    }
    return held;
}

Throughput measureThroughput(const std::string& self, ovtest::VirtualCamera& vcam, DeviceHelperServiceImpl& service,
                             const JpegSet& set, double seconds, const Placement& placement)
{
    InjectedSession injected(vcam, service, set.width, set.height);
    placement.pinStream();
    ReaderProcess reader(self, injected.shm, injected.sn, injected.se, set.width, set.height, placement.readerCpu());
    std::vector<UvcStreamFrame> frames = framesOf(set);
    // The machine's speed drifts within a run, so the pipeline and the raw
    // decoding take turns in short slices and each sees the same conditions.
    // A slice counts when the pinned pair kept its relation before and after.
    const int slices = std::max(1, static_cast<int>(seconds / kThroughputSliceSeconds));
    KeptWindows kept;
    double rawFrames = 0;
    double rawSeconds = 0;
    {
        std::lock_guard<std::mutex> lock(decodeMutex);
        decodeSpans.clear();
    }
    size_t k = 0;
    bool keptBefore = true;
    for (int slice = 0; slice < slices; ++slice) {
        placement.onDecoderCpu();
        const RawDecode raw = measureRawDecode(set, kThroughputSliceSeconds);
        placement.offPair();
        const auto window = feedAsFastAsTaken(injected, frames, k, kThroughputSliceSeconds);
        const bool keptAfter = placement.pairKept();
        if (keptBefore && keptAfter) {
            rawFrames += raw.fps * kThroughputSliceSeconds;
            rawSeconds += kThroughputSliceSeconds;
            kept.windows.push_back(window);
        }
        keptBefore = keptAfter;
    }
    kept.slices = slices;
    const std::vector<DecodeSpan> decodes = takeDecodeSpans();
    const auto records = reader.collect();
    Throughput result;
    result.slices = slices;
    result.slicesKept = static_cast<int>(kept.windows.size());
    result.rawFps = rawSeconds > 0 ? rawFrames / rawSeconds : 0;
    result.writesByReaderPlace = writesByReaderPlace(placement.map(), decodes, records, &kept);
    // Frames per second in each slice, between its first and its last delivery.
    double intervals = 0;
    double deliveringNs = 0;
    for (const auto& [start, end] : kept.windows) {
        int64_t first = 0, last = 0;
        int count = 0;
        for (const ReadRecord& record : records) {
            if (record.wakeNs >= start && record.wakeNs < end) {
                first = count == 0 ? record.wakeNs : first;
                last = record.wakeNs;
                ++count;
            }
        }
        if (count >= 2) {
            intervals += count - 1;
            deliveringNs += static_cast<double>(last - first);
        }
    }
    result.fps = deliveringNs > 0 ? intervals / (deliveringNs / 1e9) : 0;
    std::vector<double> decodeUs, decodeCpuUs, wakeUs, busyUs, idleUs;
    for (size_t r = 1; r < records.size(); ++r) {
        const DecodeSpan* found = kept.contains(records[r].wakeNs) ? decodeBefore(decodes, records, r) : nullptr;
        if (found == nullptr) {
            continue;
        }
        const DecodeSpan& decode = *found;
        decodeUs.push_back(writeMicroseconds(decode));
        decodeCpuUs.push_back(writeCpuMicroseconds(decode));
        wakeUs.push_back(static_cast<double>(records[r].wakeNs - decode.endNs) / 1e3);
        busyUs.push_back(static_cast<double>(records[r].releaseNs - records[r].wakeNs) / 1e3);
        idleUs.push_back(static_cast<double>(decode.startNs - records[r - 1].releaseNs) / 1e3);
    }
    result.decodeUs = percentiles(decodeUs);
    result.decodeCpuUs = percentiles(decodeCpuUs);
    result.readerWakeUs = percentiles(wakeUs);
    result.readerBusyUs = percentiles(busyUs);
    result.slotIdleUs = percentiles(idleUs);
    return result;
}

// The read's cost on the next decode with frames back to back.
DecodeAfterRead measureDecodeAfterRead(const std::string& self, ovtest::VirtualCamera& vcam,
                                       DeviceHelperServiceImpl& service, const JpegSet& set, double seconds,
                                       const Placement& placement)
{
    InjectedSession injected(vcam, service, set.width, set.height);
    placement.pinStream();
    ReaderProcess reader(self, injected.shm, injected.sn, injected.se, set.width, set.height, placement.readerCpu(),
                         ReadMode::alternate);
    std::vector<UvcStreamFrame> frames = framesOf(set);
    takeDecodeSpans();
    size_t k = 0;
    // In slices, as measureThroughput does, so that only those count whose
    // pinned pair kept its relation.
    KeptWindows kept;
    kept.slices = std::max(1, static_cast<int>(seconds / kThroughputSliceSeconds));
    bool keptBefore = true;
    for (int slice = 0; slice < kept.slices; ++slice) {
        const auto window = feedAsFastAsTaken(injected, frames, k, kThroughputSliceSeconds);
        const bool keptAfter = placement.pairKept();
        if (keptBefore && keptAfter) {
            kept.windows.push_back(window);
        }
        keptBefore = keptAfter;
    }
    const std::vector<DecodeSpan> decodes = takeDecodeSpans();
    DecodeAfterRead cost = splitByPreviousRead(decodes, reader.collect(), writeMicroseconds, &kept);
    cost.slices = kept.slices;
    cost.slicesKept = static_cast<int>(kept.windows.size());
    return cost;
}

// A thread woken through a condition variable to run one step.
class HandOverStage {
public:
    explicit HandOverStage(std::function<void()> step) : step_(std::move(step)), thread_([this] { run(); }) {}
    ~HandOverStage()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void wake()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = true;
        }
        cv_.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || pending_; });
                if (stop_) {
                    return;
                }
                pending_ = false;
            }
            step_();
        }
    }
    std::function<void()> step_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The floor of the path's structure on this machine, with none of its work:
// a frame completes on one thread, which wakes a second (as the callback
// thread is woken), which wakes a third (as the video thread is woken), which
// posts a semaphore that a fourth waits on (as the reader does). Time from
// completion to the fourth awake.
Percentiles measureStructureFloor(int fps, int samples)
{
    sem_t readerSem;
    sem_init(&readerSem, 0, 0);
    std::atomic<int64_t> completedNs{0};
    std::vector<double> latencyUs;
    std::atomic<bool> readerStop{false};
    std::thread reader([&] {
        while (!readerStop.load()) {
            timespec deadline{};
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += 50000000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000;
            }
            if (sem_timedwait(&readerSem, &deadline) == 0) {
                latencyUs.push_back(static_cast<double>(monotonicNs() - completedNs.load()) / 1e3);
            }
        }
    });
    {
        HandOverStage video([&] { sem_post(&readerSem); });
        HandOverStage callback([&] { video.wake(); });
        for (int i = 0; i < samples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(1000000 / fps));
            completedNs.store(monotonicNs());
            callback.wake();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    readerStop.store(true);
    reader.join();
    sem_destroy(&readerSem);
    return percentiles(latencyUs);
}

// ", 5 of 8 slices kept the pinned pair's relation" when some did not.
std::string keptSlices(int kept, int slices)
{
    return kept == slices ? std::string()
                          : ", " + std::to_string(kept) + " of " + std::to_string(slices) +
                                " slices kept the pinned pair's relation, the figures are theirs";
}

void printThroughput(const Throughput& pipeline, double target)
{
    if (pipeline.slicesKept == 0) {
        std::printf("  no slice of %d kept the pinned pair's relation: no throughput figures\n", pipeline.slices);
        return;
    }
    std::printf("  raw single-thread decode %.1f fps; pipeline delivered %.1f fps = %.1f %% (target >= %.0f %%; "
                "the two in alternating %.1f s slices%s)\n",
                pipeline.rawFps, pipeline.fps, 100.0 * pipeline.fps / pipeline.rawFps, target * 100,
                kThroughputSliceSeconds, keptSlices(pipeline.slicesKept, pipeline.slices).c_str());
    // One slot: a frame's decode cannot start before the reader has read the
    // previous one and given the slot back.
    const double rawUs = 1e6 / pipeline.rawFps;
    std::printf("    per frame (p50): decode %.0f us = %.2f x raw (CPU %.0f us), to the reader awake %.0f us, "
                "reader reading %.0f us, slot free until the next decode %.0f us; one slot's ceiling here %.1f %%\n",
                pipeline.decodeUs.p50, pipeline.decodeUs.p50 / rawUs, pipeline.decodeCpuUs.p50,
                pipeline.readerWakeUs.p50, pipeline.readerBusyUs.p50, pipeline.slotIdleUs.p50,
                100.0 * rawUs / (rawUs + pipeline.readerWakeUs.p50 + pipeline.readerBusyUs.p50));
    std::printf("    per frame (mean): decode %.0f us, to the reader awake %.0f us, reader reading %.0f us, "
                "slot free %.0f us\n",
                pipeline.decodeUs.mean, pipeline.readerWakeUs.mean, pipeline.readerBusyUs.mean,
                pipeline.slotIdleUs.mean);
    std::printf("%s", whereTheReaderRan(pipeline.writesByReaderPlace, rawUs).c_str());
}

// With the read's cost on the next decode, one slot cannot deliver more than
// raw / (raw x that cost + reader wake + reader reading).
void printDecodeAfterRead(const DecodeAfterRead& cost, const Throughput& pipeline)
{
    if (cost.slicesKept == 0 || pipeline.slicesKept == 0) {
        std::printf("    the reader's read and the next decode: no slice kept the pinned pair's relation\n");
        return;
    }
    const double ratio = cost.afterNoReadUs.p50 > 0 ? cost.afterFullReadUs.p50 / cost.afterNoReadUs.p50 : 0.0;
    const double rawUs = 1e6 / pipeline.rawFps;
    std::printf("    the reader's read and the next decode: after a frame read to its last byte the decode takes "
                "p50 %.0f us (mean %.0f), after a frame left unread p50 %.0f us (mean %.0f): %.2f x; "
                "one slot's ceiling with that cost %.1f %%%s\n",
                cost.afterFullReadUs.p50, cost.afterFullReadUs.mean, cost.afterNoReadUs.p50, cost.afterNoReadUs.mean,
                ratio, 100.0 * rawUs / (rawUs * ratio + pipeline.readerWakeUs.p50 + pipeline.readerBusyUs.p50),
                keptSlices(cost.slicesKept, cost.slices).c_str());
}

// The machine's own cost of one hand-over between threads: a thread asleep
// on a condition variable is woken at a stream's pace and notes how long the
// wake took. A frame crosses three such hand-overs on its way to the reader
// (to the callback thread, to the video thread, to the reader).
Percentiles measureThreadWake(int fps, int samples)
{
    std::mutex mutex;
    std::condition_variable cv;
    int64_t notifiedNs = 0;
    bool stop = false;
    std::vector<double> wakeUs;
    std::thread sleeper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stop || notifiedNs != 0; });
            if (stop) {
                return;
            }
            wakeUs.push_back(static_cast<double>(monotonicNs() - notifiedNs) / 1e3);
            notifiedNs = 0;
        }
    });
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(1000000 / fps));
        {
            std::lock_guard<std::mutex> lock(mutex);
            notifiedNs = monotonicNs();
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cv.notify_one();
    sleeper.join();
    return percentiles(wakeUs);
}

void measurePaced(const std::string& self, ovtest::VirtualCamera& vcam, DeviceHelperServiceImpl& service,
                  const JpegSet& set, int fps, double seconds, const Placement& placement)
{
    InjectedSession injected(vcam, service, set.width, set.height);
    placement.pinStream();
    ReaderProcess reader(self, injected.shm, injected.sn, injected.se, set.width, set.height, placement.readerCpu());
    // The streaming layer assembles each frame in a buffer of its own (the
    // payloads are copied out of the transfers) and hands that buffer over,
    // for the callback to keep by exchanging it: a few such buffers in turn,
    // each frame copied in before it completes.
    constexpr size_t kAssemblyBuffers = 3;
    size_t largest = 0;
    for (const auto& jpeg : set.jpegs) {
        largest = std::max(largest, jpeg.size());
    }
    std::vector<UvcFrameBuffer> assembly;
    for (size_t i = 0; i < kAssemblyBuffers; ++i) {
        assembly.push_back(UvcFrameBuffer::withCapacity(largest));
    }
    std::vector<int64_t> completed;
    {
        std::lock_guard<std::mutex> lock(decodeMutex);
        decodeSpans.clear();
    }
    recordDecodes.store(true);
    {
        CallbackThread callback(injected.session());
        const int total = static_cast<int>(seconds * fps);
        const int64_t period = 1000000000 / fps;
        const int64_t start = monotonicNs();
        for (int k = 0; k < total; ++k) {
            const int64_t due = start + k * period;
            while (monotonicNs() < due) {
                std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(50, (due - monotonicNs()) / 1000 - 200)));
            }
            const std::vector<uint8_t>& jpeg = set.jpegs[static_cast<size_t>(k) % set.jpegs.size()];
            UvcFrameBuffer& buffer = assembly[static_cast<size_t>(k) % kAssemblyBuffers];
            std::memcpy(buffer.data.get(), jpeg.data(), jpeg.size());
            buffer.bytes = jpeg.size();
            UvcStreamFrame frame = frameOf(jpeg, set.width, set.height);
            frame.frame.data = buffer.data.get();
            frame.buffer = &buffer;
            completed.push_back(monotonicNs());
            callback.complete(frame);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    recordDecodes.store(false);
    const std::vector<DecodeSpan> decodes = takeDecodeSpans();
    const auto records = reader.collect();
    const Delivery d = delivered(set, records, 0);
    // Match each delivery to its frame: the next one of that file, in order.
    std::vector<double> latencyUs;  // completion to the reader waking, minus the frame's write
    std::vector<double> totalUs;  // completion to the reader waking
    std::vector<double> writeUs;  // the frame's write (header read, slot claim to the end of the decode)
    std::vector<double> beforeUs;  // completion to the slot claim
    std::vector<double> afterUs;  // end of the decode to the reader waking
    size_t k = 0;
    const size_t n = set.jpegs.size();
    for (size_t r = 0; r < records.size(); ++r) {
        const int file = d.files[r];
        while (k < completed.size() && static_cast<int>(k % n) != file) {
            ++k;
        }
        if (k >= completed.size() || file < 0) {
            break;
        }
        // The frame's decode is the last one that ended before the reader woke.
        const DecodeSpan* found = lastDecodeEndedBefore(decodes, records[r].wakeNs);
        if (found == nullptr) {
            break;
        }
        const DecodeSpan& decode = *found;
        beforeUs.push_back(static_cast<double>(decode.startNs - completed[k]) / 1e3);
        afterUs.push_back(static_cast<double>(records[r].wakeNs - decode.endNs) / 1e3);
        latencyUs.push_back(static_cast<double>(records[r].wakeNs - completed[k]) / 1e3 - writeMicroseconds(decode));
        totalUs.push_back(static_cast<double>(records[r].wakeNs - completed[k]) / 1e3);
        writeUs.push_back(writeMicroseconds(decode));
        ++k;
    }
    const Percentiles p = percentiles(latencyUs);
    std::printf("  %dx%d at %d fps (handed over as by the streaming layer): sent %zu, read %zu, drops %d "
                "(%d with the slot still held by the reader when the next frame came; first frame %s); "
                "latency minus decode p50 %.0f us, p99 %.0f us (completion to the slot claim p50 "
                "%.0f us, decode end to reader awake p50 %.0f us); completion to reader awake p50 %.0f us, "
                "p99 %.0f us, of it the decode (header, slot claim to decoded) p50 %.0f us\n",
                set.width, set.height, fps, completed.size(), records.size(), d.drops,
                dropsWhileSlotHeld(set, d, records, decodes, fps), d.firstIsFirstSent ? "delivered" : "MISSED", p.p50,
                p.p99, percentiles(beforeUs).p50, percentiles(afterUs).p50, percentiles(totalUs).p50,
                percentiles(totalUs).p99, percentiles(writeUs).p50);
    std::printf("%s", whereTheReaderRan(writesByReaderPlace(placement.map(), decodes, records)).c_str());
}

// This process's CPU per frame the reader took while the emulated camera
// streams the set at `fps`; decoded BGR frames, or with `native` the camera's
// MJPEG records (the USB path, the emulation's share and the pipeline
// without the decode). Drops are counted for decoded frames only.
struct CameraRun {
    size_t read = 0;
    int drops = 0;
    int dropsWhileSlotHeld = 0;  // of drops: the reader still held the slot when the next frame came
    double cpuPerFrame = 0;
    double usbRequestCpuPerFrame = 0;                 // of cpuPerFrame, inside usbfs requests
    std::map<std::string, double> threadCpuPerFrame;  // by thread name
    // With a reader that alternates (ReadMode::alternate): the decode's CPU
    // after a frame read to its last byte, and after a frame left unread.
    DecodeAfterRead decodeCpu;
    std::map<Relation, std::vector<double>> writesByReaderPlace;
};

std::string threadBreakdown(const CameraRun& run)
{
    std::string text;
    for (const auto& [name, perFrame] : run.threadCpuPerFrame) {
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.0f us", text.empty() ? "" : ", ", name.c_str(), perFrame * 1e6);
        text += part;
    }
    return text;
}

CameraRun runThroughCamera(const std::string& self, ovtest::VirtualCamera& vcam, DeviceHelperServiceImpl& service,
                           const JpegSet& set, int fps, double seconds, bool native, const Placement& placement,
                           ReadMode readMode = ReadMode::everyByte)
{
    const fs::path dir = fs::temp_directory_path() / ("ov-stream-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (size_t i = 0; i < set.jpegs.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03zu.jpg", i);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(set.jpegs[i].data()), static_cast<std::streamsize>(set.jpegs[i].size()));
    }
    ovtest::CameraSpec spec;
    ovtest::FormatSpec mjpeg;
    mjpeg.frames = {{static_cast<uint16_t>(set.width), static_cast<uint16_t>(set.height),
                     {ovtest::intervalForFps(static_cast<uint32_t>(fps))}}};
    spec.formats = {mjpeg};
    spec.source.kind = ovtest::FrameSourceKind::Directory;
    spec.source.directory = dir.string();
    const std::string camera = vcam.add(spec).name;
    const std::string id = InjectedSession::openWithRetries(service, spec);
    std::string shm, sn, se;
    if (!service.startStreaming(id, set.width, set.height, fps, 7, /*decodeFrame=*/!native,
                                /*deliverNativeMjpeg=*/native, /*captureRawOnly=*/false, shm, sn, se)) {
        throw std::runtime_error("stream start failed");
    }
    // Every decode of the run is recorded, to match frames and drops to them.
    takeDecodeSpans();
    recordDecodes.store(true);
    placement.pinStream();
    ReaderProcess reader(self, shm, sn, se, native ? 0 : set.width, native ? 0 : set.height, placement.readerCpu(),
                         readMode);
    // Settle past the stream's warm-up: the first use of each of the
    // streaming layer's 100 transfer buffers takes the page faults of a fresh
    // buffer, once per stream, which is not the cost of a frame.
    constexpr int kWarmUpFrames = 110;
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 1000 * kWarmUpFrames / fps));
    const double cpuStart = processCpuSeconds();
    const int64_t usbRequestStart = usbRequestCpuNs.load();
    const auto threadsStart = threadCpuByName();
    const int64_t start = monotonicNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    const double cpu = processCpuSeconds() - cpuStart;
    const double usbRequestCpu = static_cast<double>(usbRequestCpuNs.load() - usbRequestStart) / 1e9;
    auto threads = threadCpuByName();
    const int64_t end = monotonicNs();
    for (auto& [name, total] : threads) {
        const auto before = threadsStart.find(name);
        total -= before != threadsStart.end() ? before->second : 0;
    }
    service.stopStreaming(id);
    recordDecodes.store(false);
    const std::vector<DecodeSpan> decodes = takeDecodeSpans();
    const auto records = reader.collect();
    size_t inWindow = 0;
    for (const auto& record : records) {
        inWindow += record.wakeNs >= start && record.wakeNs < end ? 1 : 0;
    }
    service.closeDevice(id);
    vcam.remove(camera);
    fs::remove_all(dir);
    CameraRun run;
    run.read = records.size();
    if (!native) {
        const Delivery delivery = delivered(set, records, -1);
        run.drops = delivery.drops;
        run.dropsWhileSlotHeld = dropsWhileSlotHeld(set, delivery, records, decodes, fps);
    }
    run.cpuPerFrame = inWindow != 0 ? cpu / static_cast<double>(inWindow) : 0;
    run.usbRequestCpuPerFrame = inWindow != 0 ? usbRequestCpu / static_cast<double>(inWindow) : 0;
    for (const auto& [name, total] : threads) {
        if (inWindow != 0 && total > 0) {
            run.threadCpuPerFrame[name] = total / static_cast<double>(inWindow);
        }
    }
    if (readMode == ReadMode::alternate) {
        run.decodeCpu = splitByPreviousRead(decodes, records, writeCpuMicroseconds);
    }
    run.writesByReaderPlace = writesByReaderPlace(placement.map(), decodes, records);
    return run;
}

void measureThroughCamera(const std::string& self, ovtest::VirtualCamera& vcam, DeviceHelperServiceImpl& service,
                          const JpegSet& set, int fps, double seconds, const Placement& placement)
{
    // The raw decode CPU per frame just before and just after, against the
    // machine's drift.
    const auto rawDecodeCpu = [&] {
        placement.onDecoderCpu();
        const double cpu = measureRawDecode(set, 1.0).cpuPerFrame;
        placement.offPair();
        return cpu;
    };
    const double rawBefore = rawDecodeCpu();
    const CameraRun decoded = runThroughCamera(self, vcam, service, set, fps, seconds, false, placement);
    const CameraRun native = runThroughCamera(self, vcam, service, set, fps, seconds, true, placement);
    const double raw = (rawBefore + rawDecodeCpu()) / 2;
    const double withoutRequests = decoded.cpuPerFrame - decoded.usbRequestCpuPerFrame;
    std::printf("  %dx%d at %d fps through the emulated camera: read %zu, drops after the reader opened %d "
                "(%d with the slot still held by the reader when the next frame came); "
                "daemon CPU per delivered frame %.2f ms = %.2f x raw decode CPU per frame (%.2f ms); "
                "of it inside the USB device's requests %.2f ms, the rest %.2f ms = %.2f x raw decode; "
                "the same stream as MJPEG records (no decode) %.2f ms per frame, so the decoding costs "
                "%.2f x raw decode\n",
                set.width, set.height, fps, decoded.read, decoded.drops, decoded.dropsWhileSlotHeld,
                decoded.cpuPerFrame * 1e3,
                decoded.cpuPerFrame / raw, raw * 1e3, decoded.usbRequestCpuPerFrame * 1e3, withoutRequests * 1e3,
                withoutRequests / raw, native.cpuPerFrame * 1e3, (decoded.cpuPerFrame - native.cpuPerFrame) / raw);
    placement.onDecoderCpu();
    const double rawAtPace = measureRawDecodeCpuAtPace(set, fps, static_cast<int>(seconds * fps));
    placement.offPair();
    std::printf("    raw decode at this pace (asleep between frames) %.2f ms per frame = %.2f x the raw decode loop; "
                "the daemon's CPU outside the USB requests = %.2f x that\n",
                rawAtPace * 1e3, rawAtPace / raw, withoutRequests / rawAtPace);
    std::printf("    per delivered frame by thread, decoded: %s\n", threadBreakdown(decoded).c_str());
    std::printf("    per delivered frame by thread, MJPEG records: %s\n", threadBreakdown(native).c_str());
    std::printf("%s", whereTheReaderRan(decoded.writesByReaderPlace).c_str());
    // The client's read and the next decode, at the camera's pace.
    const CameraRun alternating =
        runThroughCamera(self, vcam, service, set, fps, seconds, false, placement, ReadMode::alternate);
    const Percentiles& full = alternating.decodeCpu.afterFullReadUs;
    const Percentiles& none = alternating.decodeCpu.afterNoReadUs;
    std::printf("    decode CPU at this pace after a frame read to its last byte p50 %.0f us (mean %.0f), after a "
                "frame left unread p50 %.0f us (mean %.0f): %.2f x; the latter %.2f x raw decode\n",
                full.p50, full.mean, none.p50, none.mean, none.p50 > 0 ? full.p50 / none.p50 : 0.0,
                none.p50 / (raw * 1e6));
}

}  // namespace

// The definition an interposer below passes the call on to (TurboJPEG's,
// libc's, or the emulation's); the benchmark cannot run without it.
template <typename Function>
Function nextDefinition(const char* name)
{
    const auto found = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (found == nullptr) {
        std::fprintf(stderr, "streaming_bench: %s not found\n", name);
        std::abort();
    }
    return found;
}

// What the calling thread did last before a decompression (its last
// successful slot claim, its last header read), and the frame write in
// progress after one.
thread_local int64_t slotClaimedNs = 0;
thread_local double slotClaimedCpu = 0;
thread_local int64_t lastHeaderNs = 0;
thread_local double lastHeaderCpu = 0;
thread_local std::optional<DecodeSpan> writeInProgress;

// Every decompression of this process, the service's video thread included
// (its calls bind to this definition at link time), is done by TurboJPEG's
// own function; while recordDecodes is on, it makes the frame write in
// progress, from the thread's slot claim before it (see sem_trywait below)
// to the thread's next post (sem_post).
extern "C" int tjDecompress2(tjhandle handle, const unsigned char* jpegBuf, unsigned long jpegSize,
                             unsigned char* dstBuf, int width, int pitch, int height, int pixelFormat, int flags)
{
    using Decompress = int (*)(tjhandle, const unsigned char*, unsigned long, unsigned char*, int, int, int, int, int);
    static const auto real = nextDefinition<Decompress>("tjDecompress2");
    const int64_t start = slotClaimedNs != 0 ? slotClaimedNs : monotonicNs();
    const double cpuStart = slotClaimedNs != 0 ? slotClaimedCpu : threadCpuSeconds();
    slotClaimedNs = 0;
    const int result = real(handle, jpegBuf, jpegSize, dstBuf, width, pitch, height, pixelFormat, flags);
    if (recordDecodes.load()) {
        // cpuSeconds holds the start until the post.
        writeInProgress = DecodeSpan{start, 0, cpuStart, lastHeaderNs, lastHeaderCpu, sched_getcpu()};
    }
    return result;
}

// Every JPEG header read of this process is counted (framesTaken), then done
// by TurboJPEG's own function.
extern "C" int tjDecompressHeader3(tjhandle handle, const unsigned char* jpegBuf, unsigned long jpegSize, int* width,
                                   int* height, int* subsampling, int* colorspace)
{
    using ReadHeader = int (*)(tjhandle, const unsigned char*, unsigned long, int*, int*, int*, int*);
    static const auto real = nextDefinition<ReadHeader>("tjDecompressHeader3");
    const int64_t start = monotonicNs();
    const double cpuStart = threadCpuSeconds();
    const int result = real(handle, jpegBuf, jpegSize, width, height, subsampling, colorspace);
    lastHeaderNs = monotonicNs() - start;
    lastHeaderCpu = threadCpuSeconds() - cpuStart;
    {
        std::lock_guard<std::mutex> lock(takenMutex);
        ++framesTaken;
    }
    takenCv.notify_one();
    return result;
}

// Every sem_trywait of this process: a successful one on the video thread is
// its claim of the slot, where the frame's write begins.
extern "C" int sem_trywait(sem_t* semaphore)
{
    using TryWait = int (*)(sem_t*);
    static const auto real = nextDefinition<TryWait>("sem_trywait");
    const int64_t start = monotonicNs();
    const double cpuStart = threadCpuSeconds();
    const int result = real(semaphore);
    if (result == 0) {
        slotClaimedNs = start;
        slotClaimedCpu = cpuStart;
    }
    return result;
}

// Every sem_post of this process: the first after a decompression on the
// same thread ends that frame's write.
extern "C" int sem_post(sem_t* semaphore)
{
    using Post = int (*)(sem_t*);
    static const auto real = nextDefinition<Post>("sem_post");
    if (writeInProgress) {
        DecodeSpan span = *writeInProgress;
        writeInProgress.reset();
        span.endNs = monotonicNs();
        span.cpuSeconds = threadCpuSeconds() - span.cpuSeconds;
        std::lock_guard<std::mutex> lock(decodeMutex);
        decodeSpans.push_back(span);
    }
    return real(semaphore);
}

// Every ioctl of this process comes here first (the executable's definition
// wins over the preloaded emulation's and libc's); the thread CPU time of
// the USB device's requests (type 'U') is summed, then the call goes on.
extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto real = nextDefinition<Ioctl>("ioctl");
    if (((request >> 8) & 0xFF) != 'U') {
        return real(fd, request, argument);
    }
    const double cpuStart = threadCpuSeconds();
    const int savedResult = real(fd, request, argument);
    const int savedErrno = errno;
    usbRequestCpuNs.fetch_add(static_cast<int64_t>((threadCpuSeconds() - cpuStart) * 1e9));
    errno = savedErrno;
    return savedResult;
}

int main(int argc, char** argv)
{
    if (argc == 9 && std::strcmp(argv[1], "--reader") == 0) {
        return readerMain(argv);
    }
    ovtest::runUnderEmulator(argc, argv, OV_VCAM_TOOL_PATH);
    double seconds = 4.0;
    std::string only;  // throughput, latency or camera: one group of figures
    // Each group under each placement in turn; nullopt is unpinned.
    std::vector<std::optional<Relation>> placements = {std::nullopt};
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        } else if (std::strcmp(argv[i], "--placement") == 0) {
            const std::string which = argv[i + 1];
            const std::map<std::string, std::vector<std::optional<Relation>>> known = {
                {"unpinned", {std::nullopt}},
                {"same", {Relation::sameCpu}},
                {"near", {Relation::near}},
                {"far", {Relation::far}},
                {"all", {Relation::sameCpu, Relation::near, Relation::far}},
            };
            if (known.count(which) == 0) {
                std::fprintf(stderr, "streaming_bench: --placement unpinned|same|near|far|all\n");
                return 64;
            }
            placements = known.at(which);
        }
    }
    const auto wanted = [&only](const char* group) { return only.empty() || only == group; };
    const std::string self = fs::canonical("/proc/self/exe").string();
    // The daemon's logger at its level, writing nowhere.
    auto logger = std::make_shared<spdlog::logger>("device_helper", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);

    try {
        ovtest::VirtualCamera vcam;
        DeviceHelperServiceImpl service;
        struct Size {
            int width;
            int height;
            double bytes;
            double target;
        };
        for (const Size& size : {Size{1920, 1080, 170000, 0.90}, Size{1280, 720, 90000, 0.90}}) {
            JpegSet set = makeJpegSet(size.width, size.height, size.bytes, 8);
            std::printf("%dx%d, %zu camera-like frames of %.0f bytes on average\n", size.width, size.height,
                        set.jpegs.size(), set.meanBytes());
            // Runs a group under each placement, made just before it.
            const auto underEachPlacement = [&placements](const std::function<void(const Placement&)>& group) {
                for (const std::optional<Relation>& relation : placements) {
                    std::string whyNot;
                    const std::optional<Placement> placement =
                        relation ? Placement::pinned(*relation, whyNot) : Placement::unpinned();
                    if (!placement) {
                        std::printf("  placement: %s\n", whyNot.c_str());
                        continue;
                    }
                    std::printf("%s", placement->describe().c_str());
                    placement->offPair();
                    group(*placement);
                    std::printf("%s", placement->recheck().c_str());
                    streaming_bench::pinCallingThread({});
                }
            };
            if (wanted("throughput")) {
                underEachPlacement([&](const Placement& placement) {
                    const Throughput pipeline = measureThroughput(self, vcam, service, set, seconds, placement);
                    printThroughput(pipeline, size.target);
                    printDecodeAfterRead(measureDecodeAfterRead(self, vcam, service, set, seconds, placement),
                                         pipeline);
                });
            }
            if (wanted("latency")) {
                const Percentiles wake = measureThreadWake(60, 240);
                std::printf("  baseline: one thread hand-over on this machine p50 %.0f us, p99 %.0f us\n", wake.p50,
                            wake.p99);
                for (int fps : {30, 60}) {
                    const Percentiles floor = measureStructureFloor(fps, static_cast<int>(seconds * fps));
                    std::printf("  baseline at %d fps: the path's three hand-overs alone "
                                "p50 %.0f us, p99 %.0f us\n",
                                fps, floor.p50, floor.p99);
                }
                underEachPlacement([&](const Placement& placement) {
                    for (int fps : {30, 60}) {
                        measurePaced(self, vcam, service, set, fps, seconds, placement);
                    }
                });
            }
            if (wanted("camera")) {
                underEachPlacement([&](const Placement& placement) {
                    for (int fps : {30, 60}) {
                        measureThroughCamera(self, vcam, service, set, fps, seconds, placement);
                    }
                });
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "streaming_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
