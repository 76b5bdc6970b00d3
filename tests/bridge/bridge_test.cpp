// orvel-camera-bridge against the real parts: the daemon's executable on a
// private system bus under the camera emulator this test runs in, Debian's
// pipewire and wireplumber in a private runtime directory with a private
// session bus, the bridge and the consumers (bridge_camera_consumer on
// libpipewire, gst-launch-1.0 pipewiresrc) as installed programs without the
// emulator's preload. Root only (the daemon's bus name, installed clients).

#include <signal.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "cli_process.h"
#include "fixture/virtual_camera_test.h"
#include "installed_programs.h"
#include "pipewire_desktop.h"
#include "private_system_bus.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ovtest::ChildProcess;
using ovtest::CliProcess;
using ovtest::PipeWireDesktop;

// The node name for ids 04fc:5a01 and serial VCAM0001. The serial needs no change, so no hash
// follows it.
const std::string kNode = "orvel-camera.04fc_5a01_VCAM0001";  // the default camera's node
// The same camera as the daemon's leases name it, with the ids in decimal: 0x04FC is 1276 and
// 0x5A01 is 23041.
const std::string kLeaseKey = "1276:23041:VCAM0001";
// The daemon confirms a removal 3 s after the notice; the node may take a
// tick (1 s) and pw-dump's polling on top.
constexpr auto kRemovalBound = 6s;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Pixels of a JPEG as TurboJPEG decodes it (the daemon's decode: fast DCT).
std::vector<unsigned char> decodeJpeg(const std::vector<uint8_t>& jpeg, int pixelFormat)
{
    // The tests compare hashes of whole pictures, so a single differing byte counts. The decode
    // flags therefore have to be the daemon's, or correct frames would look foreign.
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    std::vector<unsigned char> pixels;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        // The pitch of width * 3 leaves no padding between rows, which makes the result as long as
        // the packed frames it is compared with.
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), width, width * 3, height, pixelFormat,
                          TJFLAG_FASTDCT) != 0) {
            // A failed decode gives an empty vector, the same as a header that cannot be read,
            // instead of a half-filled picture.
            pixels.clear();
        }
    }
    tjDestroy(tj);
    return pixels;
}

// This must be the hash function the consumer prints its frames with, since the tests look up the
// one in the other.
uint64_t hashOf(const std::vector<unsigned char>& bytes)
{
    return ovtest::frameHash(bytes.data(), bytes.size());
}

// One frame line of bridge_camera_consumer.
struct Consumed {
    uint64_t seq = 0;
    // Presentation time in nanoseconds, on the same clock as `at`, so that the two can be
    // subtracted.
    int64_t pts = 0;
    size_t bytes = 0;
    uint64_t hash = 0;
    // When the consumer got the frame, in nanoseconds; the frame rate and the age of a frame are
    // worked out from it.
    int64_t at = 0;
};

// Everything a test can learn from a finished consumer: its exit status, its frames in the order
// they were printed, and its messages.
struct ConsumerRun {
    int status = -1;
    std::vector<Consumed> frames;
    std::string other;  // every line that is not a frame line
};

// Sorts the consumer's output line by line. A line counts as a frame only if all five fields can
// be read; anything else is kept in `other`, where the tests search for error texts and which they
// print when a check fails.
ConsumerRun parseConsumer(int status, const std::string& out)
{
    ConsumerRun run;
    run.status = status;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Consumed f;
        // sscanf needs the exact types its format names, and uint64_t and int64_t need not be long
        // long; hence these variables and the copies below.
        unsigned long long seq = 0, hash = 0;
        long long pts = 0, at = 0;
        size_t bytes = 0;
        if (std::sscanf(line.c_str(), "frame seq=%llu pts=%lld bytes=%zu hash=%llx at=%lld", &seq, &pts, &bytes, &hash,
                        &at) == 5) {
            f.seq = seq;
            f.pts = pts;
            f.bytes = bytes;
            f.hash = hash;
            f.at = at;
            run.frames.push_back(f);
        } else {
            run.other += line + "\n";
        }
    }
    return run;
}

// The bus and the installed programs are made once for the suite; each test gets its own desktop,
// daemon, bridge and work directory. A test adds a camera, then calls startDaemon, then
// startBridge, which returns once the node is visible, and only then runs consumers. The daemon
// keeps the emulator's preload, while the bus, the bridge and the consumers run without it.
class BridgeTest : public ovtest::VirtualCameraTest {
protected:
    static void SetUpTestSuite()
    {
        // Without root nothing is set up. bus_ stays null, and SetUp takes that as its sign to
        // skip the test.
        if (geteuid() != 0) {
            return;
        }
        // The bus runs without the emulator's preload, like the clients.
        const char* preload = std::getenv("LD_PRELOAD");
        // The value is copied before unsetenv, because the pointer getenv returned may not be used
        // after the variable is gone.
        const std::string saved = preload != nullptr ? preload : "";
        unsetenv("LD_PRELOAD");
        bus_ = new ovtest::PrivateSystemBus();
        if (!saved.empty()) {
            setenv("LD_PRELOAD", saved.c_str(), 1);
        }
        // Processes started from here on inherit the address, so the daemon and its clients meet
        // on the private bus and never on the machine's own.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        installed_ = new ovtest::InstalledPrograms();
        bridge_ = installed_->install(OV_CAMERA_BRIDGE);
        cli_ = installed_->install(OV_DEVICECTL);
        consumer_ = installed_->install(OV_CAMERA_CONSUMER);
    }
    static void TearDownTestSuite()
    {
        // After a run without root both pointers are null, and deleting null does nothing.
        delete installed_;
        installed_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        // googletest still calls TearDown after a skip here, which is why TearDown checks each
        // process and the desktop before it uses them.
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root (the daemon's bus name, installed clients)";
        }
        desktop_ = std::make_unique<PipeWireDesktop>();
    }

    // Stops things in the reverse order of their start: the bridge while the daemon and PipeWire
    // still run, then the daemon, then the desktop, and the base class last. The logs are printed
    // once both processes have ended, so they include the shutdown.
    void TearDown() override
    {
        if (bridge_process_) {
            // An orderly stop, with a clean sanitizer report in those builds.
            bridge_process_->signal(SIGTERM);
            EXPECT_EQ(bridge_process_->finish().first, 0) << "the bridge did not stop in order";
            bridge_process_.reset();
        }
        stopDaemon();
        if (HasFailure()) {
            std::fprintf(stderr, "---- bridge log\n%s---- daemon log (tail)\n%s---- desktop\n%s", bridgeLog().c_str(),
                         daemonLogTail().c_str(), desktop_ ? desktop_->logTail().c_str() : "");
        }
        desktop_.reset();
        VirtualCameraTest::TearDown();
    }

    // ---- the daemon

    void startDaemon()
    {
        // The empty second list names no variables to unset: the daemon has to keep the emulator's
        // preload to see the virtual camera.
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{OV_DAEMON, "--log-dir", work_.str() + "/daemon"}, std::vector<std::string>{});
        // A running process is not yet a serving one. The daemon counts as started when a client
        // gets an answer over the bus.
        ASSERT_TRUE(ovtest::waitUntil([&] { return cli({"version"}).status == 0; }, 20s, 50ms))
            << "the daemon did not start serving";
    }
    void stopDaemon()
    {
        // Does nothing if the daemon was never started or a test has already dealt with it and
        // reset the pointer.
        if (daemon_) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->finish().first, 0);
            daemon_.reset();
        }
    }
    std::string daemonLogTail() const
    {
        return logTail("device_helper.log", 30) + "---- daemon stderr (tail)\n" +
               logTail("device_helper_stderr.log", 60);
    }
    // The last `lines` lines of one of the daemon's logs; a file that does not exist gives an
    // empty text.
    std::string logTail(const std::string& name, size_t lines) const
    {
        std::ifstream log(work_.path() / "daemon" / name);
        std::deque<std::string> tail;
        for (std::string line; std::getline(log, line);) {
            tail.push_back(line);
            // The check follows the push, so the queue holds one line too many for a moment only,
            // and a long log never sits in memory as a whole.
            if (tail.size() > lines) {
                tail.pop_front();
            }
        }
        std::string out;
        for (const std::string& line : tail) {
            out += line + "\n";
        }
        return out;
    }

    // Runs the installed client to its end with the given arguments; the program's path goes in
    // front as argv[0].
    CliProcess::Result cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), cli_);
        return CliProcess::run(args, 30s);
    }
    bool leaseFree()
    {
        const CliProcess::Result r = cli({"--json", "lease", "query"});
        // An empty object means that nobody holds a lease. With exceptions turned off, unreadable
        // output parses to a discarded value, which equals no object, so a failed query counts as
        // "not free" and a waiting test goes on polling.
        return r.status == 0 && json::parse(r.out, nullptr, false) == json::object();
    }
    // The daemon's stream objects in this test's /dev/shm.
    static int channelObjects()
    {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 tests for a prefix. Shared memory appears under its own name,
            // and glibc puts "sem." before the name of a semaphore, so both kinds are counted.
            n += name.rfind("cap_", 0) == 0 || name.rfind("sem.cap_", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // ---- the bridge

    std::vector<std::string> clientUnset() const { return PipeWireDesktop::emulatorVariables(); }
    // `overrides` ("NAME=value") replace the desktop's variables of that name.
    std::unique_ptr<ChildProcess> startBridgeAt(const std::string& program,
                                                const std::vector<std::string>& overrides = {})
    {
        std::vector<std::string> env = overrides;
        for (const std::string& entry : desktop_->environment()) {
            // The name keeps its '=', so only the whole name matches: "XDG_RUNTIME_DIR=/a" gives
            // "XDG_RUNTIME_DIR=". The desktop's entry is then added only if no override starts
            // with that.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(overrides.begin(), overrides.end(),
                             [&](const std::string& o) { return o.rfind(name, 0) == 0; })) {
                env.push_back(entry);
            }
        }
        return PipeWireDesktop::startLogged({program}, bridgeLogFile(), clientUnset(), env);
    }
    void startBridge()
    {
        bridge_process_ = startBridgeAt(bridge_);
        // Waiting for the node here means that tests can start consumers straight away.
        ASSERT_TRUE(desktop_->waitForNode(kNode, true, 20s)) << "no node for the camera";
    }
    // All bridges of one test write to this file. Tests that start a second one note the length
    // first and look only at what was added after it.
    std::string bridgeLogFile() const { return work_.str() + "/bridge.log"; }
    std::string bridgeLog() const
    {
        std::ifstream in(bridgeLogFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool waitForBridgeLog(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) const
    {
        // Reads the whole file again on each poll. `from` skips text that was there before; while
        // the file is shorter than that, find reports nothing.
        return ovtest::waitUntil([&] { return bridgeLog().find(text, from) != std::string::npos; }, timeout, 20ms);
    }

    // ---- consumers

    std::unique_ptr<ChildProcess> consumer(const std::vector<std::string>& args)
    {
        // Later arguments come after the target, so each test adds only its format, size and frame
        // count. The process is returned while it runs; use consume() to wait for its end.
        std::vector<std::string> argv = {consumer_, "--target", kNode};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, clientUnset(), desktop_->environment());
    }
    ConsumerRun consume(const std::vector<std::string>& args)
    {
        std::unique_ptr<ChildProcess> c = consumer(args);
        auto [status, out] = c->finish();
        return parseConsumer(status, out);
    }

    // The node streams: a consumer takes ten frames of `format` at `size`.
    void expectItStreams(const std::string& format, const std::string& size)
    {
        // Asking for a fixed number of frames lets the consumer end by itself, so status 0
        // together with ten frames shows a stream that started and kept running.
        const ConsumerRun run = consume({"--format", format, "--size", size, "--frames", "10"});
        EXPECT_EQ(run.status, 0) << run.other;
        EXPECT_EQ(run.frames.size(), 10u);
    }

    // Plain pointers, because the order matters: TearDownTestSuite deletes them itself, the
    // programs before the bus.
    static ovtest::PrivateSystemBus* bus_;
    static ovtest::InstalledPrograms* installed_;
    static std::string bridge_;
    static std::string cli_;
    static std::string consumer_;

    // Declared before the processes and so destroyed after them: their logs and pictures stay in
    // place as long as any of them can still run.
    vcamtest::TempDir work_;
    std::unique_ptr<PipeWireDesktop> desktop_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> bridge_process_;
};

ovtest::PrivateSystemBus* BridgeTest::bus_ = nullptr;
ovtest::InstalledPrograms* BridgeTest::installed_ = nullptr;
std::string BridgeTest::bridge_;
std::string BridgeTest::cli_;
std::string BridgeTest::consumer_;

// Three distinct 640x480 pictures the camera sends in turn.
struct KnownPictures {
    // Writing the files is part of the construction, so this object has to exist before a camera
    // that reads from the directory is added.
    explicit KnownPictures(const std::filesystem::path& dir) : jpegs(vcamtest::writeJpegFiles(dir, 3, 640, 480))
    {
        for (const std::vector<uint8_t>& jpeg : jpegs) {
            // Each picture is decoded once in each byte order: BGR for what the node sends, RGB
            // for what GStreamer makes of it.
            bgr.push_back(decodeJpeg(jpeg, TJPF_BGR));
            rgb.push_back(decodeJpeg(jpeg, TJPF_RGB));
            bgrHashes.insert(hashOf(bgr.back()));
            // Hash of the compressed bytes themselves, for frames that must arrive without being
            // decoded and encoded again.
            jpegHashes.insert(ovtest::frameHash(jpeg.data(), jpeg.size()));
        }
    }
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<std::vector<unsigned char>> bgr, rgb;
    std::set<uint64_t> bgrHashes, jpegHashes;
};

// A camera that sends the pictures found in `directory` instead of the emulator's default source.
ovtest::CameraSpec directoryCamera(const std::string& directory)
{
    ovtest::CameraSpec spec;
    spec.source.kind = ovtest::FrameSourceKind::Directory;
    spec.source.directory = directory;
    return spec;
}

TEST_F(BridgeTest, TheNodeIsACameraThatOffersTheCamerasSizesAsBgrAndMjpeg)
{
    addCamera();
    startDaemon();
    startBridge();
    const std::optional<json> node = desktop_->node(kNode);
    ASSERT_TRUE(node);
    const json& props = (*node)["info"]["props"];
    EXPECT_EQ(props.value("media.class", ""), "Video/Source");
    EXPECT_EQ(props.value("media.role", ""), "Camera");
    EXPECT_EQ(props.value("node.description", ""), "ORVEL Virtual Camera");
    EXPECT_EQ(props.value("node.nick", ""), "ORVEL Virtual Camera");
    EXPECT_EQ(props.value("orvel.device.id", ""), "04fc:5a01:VCAM0001");
    // object.serial is PipeWire's own number for the object; only its presence can be checked, as
    // its value differs from run to run.
    EXPECT_TRUE(props.contains("object.serial")) << props.dump();
    // Idle: the camera is not opened until a consumer runs the node.
    EXPECT_TRUE(leaseFree());
    EXPECT_EQ(channelObjects(), 0);

    // Every size of the camera's MJPEG format, as BGR and as MJPEG, at the
    // camera's rate; YUYV's sizes are not the daemon's to decode.
    std::set<std::string> offered;
    for (const json& format : (*node)["info"]["params"]["EnumFormat"]) {
        const std::string subtype = format.value("mediaSubtype", "");
        // Raw formats are told apart by their pixel format, compressed ones by their subtype. The
        // keys therefore read "BGR 640x480 30/1" and "mjpg 640x480 30/1".
        const std::string kind = subtype == "raw" ? format.value("format", "") : subtype;
        offered.insert(kind + " " + std::to_string(format["size"].value("width", 0)) + "x" +
                       std::to_string(format["size"].value("height", 0)) + " " +
                       std::to_string(format["framerate"].value("num", 0)) + "/" +
                       std::to_string(format["framerate"].value("denom", 0)));
    }
    // Three sizes in two kinds make six entries. Being a set, it says nothing about their order.
    const std::set<std::string> expected = {"BGR 1920x1080 30/1",  "BGR 1280x720 30/1",  "BGR 640x480 30/1",
                                            "mjpg 1920x1080 30/1", "mjpg 1280x720 30/1", "mjpg 640x480 30/1"};
    EXPECT_EQ(offered, expected) << (*node)["info"]["params"]["EnumFormat"].dump();
}

TEST_F(BridgeTest, ConsumersGetTheCamerasExactFramesAsBgrAndAsMjpeg)
{
    // The pictures come first: the camera added next takes its frames from this directory.
    const KnownPictures pictures(work_.path());
    addCamera(directoryCamera(work_.str()));
    startDaemon();
    startBridge();

    {
        SCOPED_TRACE("BGR through libpipewire");
        // 30 frames are ten rounds of the three pictures, enough to see each of them even if some
        // frames are skipped.
        const ConsumerRun run = consume({"--format", "bgr", "--size", "640x480", "--frames", "30"});
        ASSERT_EQ(run.status, 0) << run.other;
        ASSERT_EQ(run.frames.size(), 30u);
        std::set<uint64_t> seen;
        for (size_t i = 0; i < run.frames.size(); ++i) {
            const Consumed& f = run.frames[i];
            EXPECT_EQ(f.bytes, 640u * 480u * 3u);
            // Which picture comes first depends on when the stream starts, so a frame is looked up
            // among all three and not expected at a fixed place.
            EXPECT_EQ(pictures.bgrHashes.count(f.hash), 1u) << "frame " << i << " is none of the camera's pictures";
            seen.insert(f.hash);
            if (i > 0) {
                // Only growth is asked for, not steps of one: this test is about the content and
                // the order of the frames, not about gaps.
                EXPECT_GT(f.seq, run.frames[i - 1].seq);
                EXPECT_GT(f.pts, run.frames[i - 1].pts) << "frame " << i;
            }
            // Presentation times are the daemon's (steady clock), a moment
            // before the consumer got the frame.
            EXPECT_LE(f.pts, f.at) << "frame " << i;
            // The lower bound of one second rejects times from another clock or another starting
            // point, which the check above would let through if they were small.
            EXPECT_GT(f.pts, f.at - 1000000000LL) << "frame " << i;
        }
        EXPECT_EQ(seen.size(), 3u) << "the camera's three pictures in turn";
    }
    {
        SCOPED_TRACE("MJPEG through libpipewire");
        const ConsumerRun run = consume({"--format", "mjpeg", "--size", "640x480", "--frames", "30"});
        ASSERT_EQ(run.status, 0) << run.other;
        ASSERT_EQ(run.frames.size(), 30u);
        for (const Consumed& f : run.frames) {
            EXPECT_EQ(pictures.jpegHashes.count(f.hash), 1u) << "a frame that is not the camera's own JPEG";
        }
    }
    {
        // GStreamer reads the node's BGR as its own "BGR": converted to RGB,
        // the colours are TurboJPEG's RGB, red and blue where they belong.
        SCOPED_TRACE("gst-launch-1.0 pipewiresrc");
        std::filesystem::create_directory(work_.path() / "gst");
        std::vector<std::string> argv = {"gst-launch-1.0",
                                         "-q",
                                         "pipewiresrc",
                                         "target-object=" + kNode,
                                         "num-buffers=10",
                                         "!",
                                         "video/x-raw,format=BGR,width=640,height=480",
                                         "!",
                                         "videoconvert",
                                         "!",
                                         "video/x-raw,format=RGB",
                                         "!",
                                         "multifilesink",
                                         "location=" + work_.str() + "/gst/%03d.rgb"};
        std::vector<std::string> env = {"/usr/bin/env"};
        for (const std::string& e : desktop_->environment()) {
            env.push_back(e);
        }
        // The desktop's variables reach GStreamer through /usr/bin/env, which sets each NAME=value
        // argument and then runs the rest of the line.
        argv.insert(argv.begin(), env.begin(), env.end());
        const CliProcess::Result r = CliProcess::run(argv, 30s);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(work_.path() / "gst")) {
            std::ifstream in(entry.path(), std::ios::binary);
            // The extra parentheses around the first iterator keep the compiler from reading this
            // line as a function declaration.
            const std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(in)),
                                                 std::istreambuf_iterator<char>());
            // Compares whole pictures. A row of 640 RGB pixels is 1920 bytes, a multiple of four,
            // so GStreamer adds no padding to it and the files match the packed decode.
            EXPECT_NE(std::find(pictures.rgb.begin(), pictures.rgb.end(), rgb), pictures.rgb.end())
                << entry.path() << " is none of the camera's pictures in RGB";
            ++files;
        }
        // multifilesink writes one file per buffer, so num-buffers=10 must leave ten. The count
        // also keeps the loop from passing over an empty directory.
        EXPECT_EQ(files, 10);
    }
}

TEST_F(BridgeTest, TwoConsumersShareEveryFrameAndTheCameraIsFreeWithinASecondOfTheLast)
{
    addCamera();
    startDaemon();
    startBridge();
    // At 30 frames a second the first consumer runs for about 3 s and the second for 1.5 s. The
    // second starts after the first has a frame and should end before it, so that the first sees
    // all of the second's frames.
    std::unique_ptr<ChildProcess> first = consumer({"--format", "bgr", "--size", "640x480", "--frames", "90"});
    ASSERT_TRUE(first->readLineStartingWith("frame ", 20s));
    std::unique_ptr<ChildProcess> second = consumer({"--format", "bgr", "--size", "640x480", "--frames", "45"});
    const ConsumerRun b = [&] {
        auto [status, out] = second->finish();
        return parseConsumer(status, out);
    }();
    const ConsumerRun a = [&] {
        auto [status, out] = first->finish();
        return parseConsumer(status, out);
    }();
    // Taken after both consumers have ended; the second allowed for freeing the camera counts from
    // here.
    const Clock::time_point lastEnded = Clock::now();
    ASSERT_EQ(a.status, 0) << a.other;
    ASSERT_EQ(b.status, 0) << b.other;

    // Every frame of the camera's stream, in order, at the camera's rate.
    for (const ConsumerRun* run : {&a, &b}) {
        for (size_t i = 1; i < run->frames.size(); ++i) {
            // Steps of exactly one: neither consumer may miss a frame because the other one is
            // there.
            EXPECT_EQ(run->frames[i].seq, run->frames[i - 1].seq + 1) << "a frame was skipped";
        }
        const double seconds = static_cast<double>(run->frames.back().at - run->frames.front().at) / 1e9;
        // n frames span n - 1 intervals, so 90 frames at 30 a second last 89 / 30 = 2.97 s. The
        // bound of 25 leaves room for a slow machine.
        EXPECT_GT(static_cast<double>(run->frames.size() - 1) / seconds, 25.0);
    }
    // The same frames: the second consumer's are the first's.
    std::map<uint64_t, uint64_t> firstHashes;
    // The sequence number is the key by which the two runs are compared, since the consumers start
    // at different frames.
    for (const Consumed& f : a.frames) {
        firstHashes[f.seq] = f.hash;
    }
    int shared = 0;
    for (const Consumed& f : b.frames) {
        // Checked before the lookup below, because operator[] would quietly insert a hash of 0 for
        // a number the first consumer never had.
        ASSERT_EQ(firstHashes.count(f.seq), 1u) << "frame " << f.seq << " reached the second consumer only";
        EXPECT_EQ(firstHashes[f.seq], f.hash);
        ++shared;
    }
    EXPECT_EQ(shared, 45);
    // One camera stream served both.
    EXPECT_EQ(vcam().stats(vcam().cameras().front()).streamStarts, 1u);

    // The wait is longer than the limit checked next, so that a slow release is reported with its
    // time and not just as a timeout.
    ASSERT_TRUE(ovtest::waitUntil([&] { return leaseFree(); }, 5s, 10ms));
    EXPECT_LT(msSince(lastEnded), 1000) << "the lease was freed " << msSince(lastEnded)
                                        << " ms after the last consumer";
    EXPECT_EQ(channelObjects(), 0) << "the camera's stream objects are still there";
    EXPECT_FALSE(vcam().stats(vcam().cameras().front()).streaming);
}

TEST_F(BridgeTest, ABusyLeaseFailsTheStartNamingTheHolderAndOnceFreeANewStartWorks)
{
    addCamera();
    startDaemon();
    startBridge();
    // A client other than the bridge takes the camera's lease and keeps it for up to 60 s, well
    // beyond what the refused start needs.
    std::unique_ptr<CliProcess> holder =
        std::make_unique<CliProcess>(std::vector<std::string>{cli_, "lease", "acquire", "--hold", "60"});
    // The consumer must not start before the lease is taken, or it could get the camera first.
    ASSERT_TRUE(ovtest::waitUntil([&] { return !leaseFree(); }, 10s, 20ms));

    const ConsumerRun refused = consume({"--format", "bgr", "--size", "640x480", "--frames", "5"});
    // The consumer has to end with status 3 and without a single frame, and its message has to
    // carry the reason and the key of the camera that is in use.
    EXPECT_EQ(refused.status, 3) << "the start did not fail: " << refused.other;
    EXPECT_TRUE(refused.frames.empty());
    EXPECT_NE(refused.other.find("lease busy"), std::string::npos) << refused.other;
    EXPECT_NE(refused.other.find(kLeaseKey), std::string::npos) << refused.other;
    EXPECT_NE(bridgeLog().find("held for device key " + kLeaseKey), std::string::npos);

    // Ending the client gives the lease back long before its 60 s are over.
    holder->signal(SIGTERM);
    holder->finish(10s);
    ASSERT_TRUE(ovtest::waitUntil([&] { return leaseFree(); }, 5s, 20ms));
    // The failed start leaves the node in error, so the next consumer waits until the bridge has
    // published it again.
    ASSERT_TRUE(waitForBridgeLog("is published again", 5s));
    expectItStreams("bgr", "640x480");
}

TEST_F(BridgeTest, UnplugEndsTheStreamInErrorAndWithdrawsTheNodeAndReplugBringsItBack)
{
    const ovtest::CameraHandle camera = addCamera();
    startDaemon();
    startBridge();
    // 100000 frames are almost an hour at 30 a second, so this consumer cannot finish by itself
    // while the camera is unplugged; its timeout only limits a hung test.
    std::unique_ptr<ChildProcess> watching =
        consumer({"--format", "bgr", "--size", "640x480", "--frames", "100000", "--timeout", "30"});
    ASSERT_TRUE(watching->readLineStartingWith("frame ", 20s));

    vcam().remove(camera.name);
    const Clock::time_point unplugged = Clock::now();
    // The consumer learns it: its node fails or goes, no frozen picture.
    const std::optional<std::string> end = watching->readLineStartingWith("node-", 20s);
    ASSERT_TRUE(end) << "the consumer was not told";
    // The wait above accepts any "node-" line, so this makes sure that the error came first,
    // before any news of the node's removal.
    EXPECT_EQ(end->rfind("node-error ", 0), 0u) << *end;
    EXPECT_NE(end->find("camera 04fc:5a01:VCAM0001: the camera was unplugged"), std::string::npos) << *end;
    // Counted from the unplug, so the daemon's 3 s to confirm the removal are part of it.
    EXPECT_LT(msSince(unplugged), std::chrono::duration_cast<std::chrono::milliseconds>(kRemovalBound).count());
    EXPECT_NE(watching->finish().first, 0);
    // `false` waits for the node to be gone. The error alone is not enough, as an unplugged camera
    // must not stay in the list.
    EXPECT_TRUE(desktop_->waitForNode(kNode, false, kRemovalBound));
    EXPECT_LT(msSince(unplugged), std::chrono::duration_cast<std::chrono::milliseconds>(kRemovalBound).count())
        << "the node went " << msSince(unplugged) << " ms after the unplug";
    EXPECT_TRUE(ovtest::waitUntil([&] { return leaseFree(); }, 5s, 20ms));

    // The default camera again, with the same ids and serial, so it must come back under the same
    // node name.
    addCamera();
    ASSERT_TRUE(desktop_->waitForNode(kNode, true, 20s)) << "the node did not come back";
    // Another format and size than before the unplug, so the new node cannot be living off the old
    // stream.
    expectItStreams("mjpeg", "1280x720");
}

TEST_F(BridgeTest, AKilledBridgeFreesTheLeaseWithinASecondAndARestartedOnePublishesAgain)
{
    addCamera();
    startDaemon();
    startBridge();
    std::unique_ptr<ChildProcess> watching =
        consumer({"--format", "bgr", "--size", "640x480", "--frames", "100000", "--timeout", "30"});
    ASSERT_TRUE(watching->readLineStartingWith("frame ", 20s));
    // Makes sure that there is a lease to free; without this the wait after the kill could pass
    // for the wrong reason.
    ASSERT_FALSE(leaseFree());

    // SIGKILL leaves the bridge no chance to release anything: the daemon has to notice by itself
    // that its client is gone.
    bridge_process_->signal(SIGKILL);
    bridge_process_->finish();
    const Clock::time_point killed = Clock::now();
    ASSERT_TRUE(ovtest::waitUntil([&] { return leaseFree(); }, 5s, 10ms));
    EXPECT_LT(msSince(killed), 1000) << "the lease was freed " << msSince(killed) << " ms after the kill";
    // PipeWire removes the nodes of a client that has gone. Waiting for this also keeps
    // startBridge below from taking the old node for the new one.
    EXPECT_TRUE(watching->readLineStartingWith("node-removed", 10s));
    // The stream's shared memory and semaphores are the daemon's to remove, and a killed client
    // must not leave them behind.
    EXPECT_TRUE(ovtest::waitUntil([&] { return channelObjects() == 0; }, 5s, 20ms));

    startBridge();
    expectItStreams("bgr", "1280x720");
}

TEST_F(BridgeTest, ADaemonRestartedByTheBusIsAskedForItsMessagesAgain)
{
    addCamera();
    startDaemon();
    startBridge();
    // The daemon crashes; the bus starts it again on the next call (the
    // bridge's), as systemd and D-Bus activation do on a real system.
    const std::string activation = bus_->serviceDirectory() + "/com.orvel.device-helper.service";
    {
        // The bus runs without the emulator's variables and would start the daemon without them.
        // The command line therefore goes through env and sets them from this process.
        std::string exec = "/usr/bin/env";
        for (const char* name : {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"}) {
            const char* value = std::getenv(name);
            exec += std::string(" ") + name + "=" + (value != nullptr ? value : "");
        }
        exec += std::string(" ") + OV_DAEMON + " --log-dir " + work_.str() + "/daemon";
        // The stream is a temporary that closes at the end of the statement, so the whole service
        // file is on disk before the daemon is killed.
        std::ofstream(activation) << "[D-BUS Service]\nName=com.orvel.device-helper\nExec=" << exec << "\n";
    }
    daemon_->signal(SIGKILL);
    daemon_->finish();
    // The daemon that comes next is not this test's child. With the pointer reset, TearDown does
    // not try to stop one that is already dead.
    daemon_.reset();
    ASSERT_TRUE(waitForBridgeLog("the device helper runs (again)", 10s));
    // The line in the bridge's log shows that the bridge saw the new daemon; this shows that the
    // daemon also serves other clients.
    ASSERT_TRUE(ovtest::waitUntil([&] { return cli({"version"}).status == 0; }, 20s, 50ms));

    // A camera that arrives now reaches the bridge through the new daemon's
    // notices.
    ovtest::CameraSpec second;
    // A serial of its own gives the second camera a node of its own, so the wait below cannot be
    // met by the first camera's node.
    second.serial = "VCAM0002";
    addCamera(second);
    EXPECT_TRUE(desktop_->waitForNode("orvel-camera.04fc_5a01_VCAM0002", true, 10s))
        << "the restarted daemon's hot-plug notice did not reach the bridge";
    expectItStreams("bgr", "640x480");

    // The activated daemon is the bus's child: stop it by its pid.
    std::filesystem::remove(activation);
    // Only the bus knows which process owns the name now, so it is asked for the pid. The service
    // file is removed before this, so that no later call starts yet another daemon.
    const CliProcess::Result owner = CliProcess::run(
        {"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:com.orvel.device-helper"});
    const size_t at = owner.out.find("uint32 ");
    ASSERT_NE(at, std::string::npos) << owner.out << owner.err;
    // dbus-send prints the reply as "uint32 1234"; skipping the seven characters of "uint32 "
    // leaves the number.
    const pid_t pid = static_cast<pid_t>(std::stol(owner.out.substr(at + 7)));
    // The bridge goes first, so that it does not see its daemon disappear, and the reset tells
    // TearDown that it has been stopped already.
    bridge_process_->signal(SIGTERM);
    EXPECT_EQ(bridge_process_->finish().first, 0);
    bridge_process_.reset();
    ::kill(pid, SIGTERM);
    // Signal 0 sends nothing and only asks whether the process exists. It fails once the daemon
    // has ended and its parent has collected it.
    EXPECT_TRUE(ovtest::waitUntil([&] { return ::kill(pid, 0) != 0; }, 20s, 20ms));
}

TEST_F(BridgeTest, AConsumerHoldingEveryBufferCostsDroppedFramesNeverTheCamerasStream)
{
    addCamera();
    startDaemon();
    startBridge();
    // After its first frame this consumer stops giving buffers back, so the node soon has none
    // left to fill.
    std::unique_ptr<ChildProcess> holding = consumer(
        {"--format", "bgr", "--size", "640x480", "--frames", "100000", "--hold-after", "1", "--timeout", "30"});
    ASSERT_TRUE(holding->readLineStartingWith("holding", 20s));
    ASSERT_TRUE(waitForBridgeLog("dropped: every buffer is still held by a consumer", 10s));
    // The daemon's stream runs on: its slot is given back at once.
    const std::string camera = vcam().cameras().front();
    const uint64_t sent = vcam().stats(camera).framesSent;
    // 15 more frames are half a second at 30 a second. The emulator's own counter shows that the
    // camera goes on sending while the bridge drops.
    EXPECT_TRUE(ovtest::waitUntil([&] { return vcam().stats(camera).framesSent >= sent + 15; }, 5s, 20ms));
    holding->signal(SIGTERM);
    holding->finish();
    // The summary is written when the stream stops, so the log is read only after this line has
    // appeared.
    ASSERT_TRUE(waitForBridgeLog("[stop]", 10s));
    const std::string log = bridgeLog();
    unsigned long frames = 0, delivered = 0, held = 0, other = 0;
    const size_t at = log.find("stream stopped (no consumer is left): ");
    ASSERT_NE(at, std::string::npos) << log;
    // The text has to match word for word up to the fourth number; a result below 4 means that the
    // wording in the bridge has changed.
    ASSERT_EQ(std::sscanf(log.c_str() + at,
                          "stream stopped (no consumer is left): %lu frames, %lu sent, %lu dropped while every buffer "
                          "was held, %lu dropped otherwise",
                          &frames, &delivered, &held, &other),
              4)
        << log.substr(at);
    EXPECT_GT(held, 10u);
    // Frames sent are limited by the buffers the consumer can hold, since none of them comes back
    // to be filled again.
    EXPECT_LE(delivered, 8u) << "more frames sent than the consumer's held buffers";
    // Each frame is counted under exactly one heading, so the three counts must add up to the
    // total.
    EXPECT_EQ(frames, delivered + held + other) << log.substr(at);
    EXPECT_TRUE(ovtest::waitUntil([&] { return leaseFree(); }, 5s, 20ms));
}

TEST_F(BridgeTest, ErrorsSayWhatToDoAndAMissingDaemonIsWaitedFor)
{
    addCamera();
    {
        SCOPED_TRACE("no daemon yet: said, then waited for");
        // Started directly and not with startBridge, which would wait for a node that cannot
        // appear while there is no daemon.
        bridge_process_ = startBridgeAt(bridge_);
        ASSERT_TRUE(waitForBridgeLog("the daemon is not running: start it with", 20s)) << bridgeLog();
        EXPECT_NE(bridgeLog().find("the cameras are published here once the daemon answers"), std::string::npos);
        // The same bridge process is still running; it must find the daemon by itself and needs no
        // restart.
        startDaemon();
        EXPECT_TRUE(desktop_->waitForNode(kNode, true, 20s)) << "the bridge did not find the daemon once it ran";
    }
    {
        SCOPED_TRACE("not installed: refused, status 1");
        // A second copy of the bridge that everyone may write to (mode 0777). The daemon must turn
        // it away although its content is the same program.
        const std::string uninstalled = installed_->install(OV_CAMERA_BRIDGE, "writable", 0777);
        // The first bridge's messages are in the same file, so only the text after this point is
        // searched.
        const size_t from = bridgeLog().size();
        std::unique_ptr<ChildProcess> refused = startBridgeAt(uninstalled);
        EXPECT_EQ(refused->finish().first, 1);
        const std::string log = bridgeLog().substr(from);
        EXPECT_NE(log.find("the daemon refused this program"), std::string::npos) << log;
        EXPECT_NE(log.find("Run the installed bridge"), std::string::npos) << log;
    }
    {
        SCOPED_TRACE("no PipeWire: said, status 1");
        vcamtest::TempDir empty;
        chmod(empty.str().c_str(), 0700);
        const size_t from = bridgeLog().size();
        // The override replaces the desktop's runtime directory with an empty one, where there is
        // no PipeWire socket to connect to. All other variables stay the same, so nothing else can
        // cause the failure.
        std::unique_ptr<ChildProcess> alone = startBridgeAt(bridge_, {"XDG_RUNTIME_DIR=" + empty.str()});
        // Unlike a missing daemon, a missing PipeWire is not waited for: the bridge says what to
        // start and ends with status 1.
        EXPECT_EQ(alone->finish().first, 1);
        const std::string log = bridgeLog().substr(from);
        EXPECT_NE(log.find("cannot connect to PipeWire"), std::string::npos) << log;
        EXPECT_NE(log.find("systemctl --user start pipewire"), std::string::npos) << log;
    }
}

}  // namespace
