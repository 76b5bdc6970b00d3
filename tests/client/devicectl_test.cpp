// orvel-devicectl and the client library against the real daemon: the
// daemon's executable runs as a process of its own on a private system bus,
// under the camera emulator this test runs in (it inherits the emulator's
// environment); the CLI and the library's probe run from root-owned copies
// without the emulator's preload, as installed clients do.

#include <png.h>
#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "daemon_sanitizer.h"
#include "fixture/virtual_camera_test.h"
#include "installed_programs.h"
#include "private_system_bus.h"
#include "support/temp_dir.h"
#ifdef OV_DEVICECTL_HAS_VIEW
#include "xvfb_display.h"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ovtest::CameraSpec;
using ovtest::CliProcess;
using ovtest::FrameRecord;
using ovtest::FrameSourceKind;
using ovtest::SetCurRecord;

const std::string kDeviceId = "04fc:5a01:VCAM0001";  // the default camera
const std::string kLeaseKey = "1276:23041:VCAM0001";

// A JSON document the CLI printed; an empty object (and a failure) when it
// does not parse.
json parseJson(const std::string& text)
{
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << text;
        return json::object();
    }
    return document;
}

// BGR pixels of a JPEG, decoded as the daemon decodes (TurboJPEG, fast DCT).
std::vector<unsigned char> decodeJpeg(const std::vector<uint8_t>& jpeg, int& width, int& height)
{
    tjhandle tj = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    std::vector<unsigned char> bgr;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        bgr.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), bgr.data(), width, width * 3, height, TJPF_BGR,
                          TJFLAG_FASTDCT) != 0) {
            bgr.clear();
        }
    }
    tjDestroy(tj);
    return bgr;
}

// BGR pixels of an 8-bit RGB PNG; empty when it is anything else.
std::vector<unsigned char> readPng(const std::string& path, int& width, int& height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return {};
    }
    image.format = PNG_FORMAT_BGR;
    std::vector<unsigned char> bgr(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, bgr.data(), 0, nullptr) == 0) {
        return {};
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return bgr;
}

class DevicectlTest : public ovtest::VirtualCameraTest {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            return;
        }
        // The bus runs without the emulator's preload, like the clients.
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string saved = preload != nullptr ? preload : "";
        unsetenv("LD_PRELOAD");
        bus_ = new ovtest::PrivateSystemBus();
        if (!saved.empty()) {
            setenv("LD_PRELOAD", saved.c_str(), 1);
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        installed_ = new ovtest::InstalledPrograms();
        cli_ = installed_->install(OV_DEVICECTL);
#ifdef OV_DEVICECTL_HAS_VIEW
        installed_->install(OV_DEVICECTL_VIEW_MODULE);  // beside the CLI, which loads it for view
#endif
        probe_ = installed_->install(OV_CLIENT_PROBE);
    }
    static void TearDownTestSuite()
    {
        delete installed_;
        installed_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root (the daemon's bus name, installed clients)";
        }
    }

    void TearDown() override
    {
        stopDaemon();
        if (HasFailure()) {
            // The daemon's side of a failure.
            std::ifstream log(logs_.path() / "device_helper.log");
            std::deque<std::string> tail;
            for (std::string line; std::getline(log, line);) {
                tail.push_back(line);
                if (tail.size() > 40) {
                    tail.pop_front();
                }
            }
            for (const std::string& line : tail) {
                std::fprintf(stderr, "daemon: %s\n", line.c_str());
            }
        }
        VirtualCameraTest::TearDown();
    }

    // The daemon's executable, in this test's environment (the emulator's),
    // serving once `version` answers.
    void startDaemon()
    {
        // CliProcess leaves the emulator's variables out; the daemon needs them.
        std::vector<std::string> argv = {"/usr/bin/env"};
        for (const char* name : {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"}) {
            const char* value = std::getenv(name);
            argv.push_back(std::string(name) + "=" + (value != nullptr ? value : ""));
        }
        if (const auto sanitizer = ovtest::daemonSanitizerOptions(logs_.path())) {
            argv.push_back(*sanitizer);
        }
        argv.insert(argv.end(), {std::string(OV_DAEMON), std::string("--log-dir"), logs_.str()});
        daemon_ = std::make_unique<CliProcess>(argv);
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            if (cli({"version"}).status == 0) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the daemon did not start serving";
    }
    void stopDaemon()
    {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            const CliProcess::Result r = daemon_->finish(20s);
            EXPECT_EQ(r.status, 0) << r.err;
            daemon_.reset();
        }
    }

    CliProcess::Result cli(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s)
    {
        args.insert(args.begin(), cli_);
        return CliProcess::run(args, timeout);
    }
    // `environment`: VAR=VALUE words added to the CLI's environment.
    std::unique_ptr<CliProcess> cliInBackground(std::vector<std::string> args,
                                                std::vector<std::string> environment = {})
    {
        args.insert(args.begin(), cli_);
        if (!environment.empty()) {
            environment.insert(environment.begin(), "/usr/bin/env");
            args.insert(args.begin(), environment.begin(), environment.end());
        }
        return std::make_unique<CliProcess>(args);
    }

    // The lease as `lease query --json` shows it.
    json lease()
    {
        const CliProcess::Result r = cli({"--json", "lease", "query"});
        EXPECT_EQ(r.status, 0) << r.err;
        return parseJson(r.out);
    }
    bool waitForLeaseState(const std::string& state, std::chrono::milliseconds timeout)
    {
        return ovtest::waitUntil(
            [&] {
                const json l = lease();
                return state.empty() ? l.empty() : l.value("state", "") == state;
            },
            timeout, 20ms);
    }

    static ovtest::PrivateSystemBus* bus_;
    static ovtest::InstalledPrograms* installed_;
    static std::string cli_;
    static std::string probe_;

private:
    vcamtest::TempDir logs_;
    std::unique_ptr<CliProcess> daemon_;
};

ovtest::PrivateSystemBus* DevicectlTest::bus_ = nullptr;
ovtest::InstalledPrograms* DevicectlTest::installed_ = nullptr;
std::string DevicectlTest::cli_;
std::string DevicectlTest::probe_;

TEST_F(DevicectlTest, ListShowsTheCameraAndItsJsonIsTheDaemonsList)
{
    const ovtest::CameraHandle camera = addCamera();
    startDaemon();

    const CliProcess::Result human = cli({"list"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find(kDeviceId), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("ORVEL Virtual Camera"), std::string::npos) << human.out;

    const CliProcess::Result machine = cli({"--json", "list"});
    ASSERT_EQ(machine.status, 0) << machine.err;
    json listed = parseJson(machine.out);
    ASSERT_TRUE(listed.is_array()) << machine.out;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["deviceId"], kDeviceId);
    EXPECT_EQ(listed[0]["bus"], camera.busnum);
    EXPECT_EQ(listed[0]["address"], camera.devnum);

    // The same cameras with the same values as the daemon's own answer.
    const CliProcess::Result daemon = CliProcess::run({probe_, "enumerate"});
    ASSERT_EQ(daemon.status, 0) << daemon.out << daemon.err;
    const json answer = parseJson(daemon.out);
    for (json& d : listed) {
        d.erase("deviceId");
    }
    EXPECT_EQ(listed, answer) << machine.out << "\n" << daemon.out;
}

TEST_F(DevicectlTest, ErrorsNameTheCauseAndWhatToDo)
{
    // No daemon yet.
    const CliProcess::Result noDaemon = cli({"version"});
    EXPECT_EQ(noDaemon.status, 1);
    EXPECT_NE(noDaemon.err.find("the daemon is not running: start it with scripts/run-daemon"), std::string::npos)
        << noDaemon.err;

    addCamera();
    startDaemon();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"stream", "04fc:9999:NONE", "--seconds", "1"}, 1, "no attached camera has the id 04fc:9999:NONE"},
        {{"stream", "--size", "640by480"}, 2, "a size is WIDTHxHEIGHT"},
        {{"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
        {{"lease", "release", "not-a-token"}, 1, "a lease belongs to the connection that took it"},
#ifdef OV_DEVICECTL_HAS_VIEW
        {{"view", "04fc:9999:NONE"}, 1, "no attached camera has the id 04fc:9999:NONE"},
        {{"view", "--fps", "0"}, 2, "--fps wants a number from 1 to 1000"},
#endif
    };
    for (const Case& c : cases) {
        const CliProcess::Result r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    }
    // A copy under a directory others may write is not installed code: the
    // daemon's reason reaches the user.
    const std::string uninstalled = installed_->install(OV_DEVICECTL, "writable", 0777);
    const CliProcess::Result refused = CliProcess::run({uninstalled, "version"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the daemon refused this program: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("cmake --install"), std::string::npos) << refused.err;

    // --json adds the error as an object for scripts.
    const CliProcess::Result scripted = cli({"--json", "stream", "04fc:9999:NONE"});
    EXPECT_EQ(parseJson(scripted.out).value("error", ""), "no such camera") << scripted.out;
}

TEST_F(DevicectlTest, SnapshotIsExactlyTheDecodeOfAFrameTheCameraSent)
{
    vcamtest::TempDir sources;
    const std::vector<std::vector<uint8_t>> jpegs = vcamtest::writeJpegFiles(sources.path(), 3, 640, 480);
    std::vector<std::vector<unsigned char>> decoded;
    for (const std::vector<uint8_t>& jpeg : jpegs) {
        int w = 0, h = 0;
        decoded.push_back(decodeJpeg(jpeg, w, h));
        ASSERT_EQ(w, 640);
        ASSERT_EQ(h, 480);
    }
    // Distinct pictures, so that a match names one frame.
    ASSERT_NE(decoded[0], decoded[1]);
    ASSERT_NE(decoded[1], decoded[2]);
    ASSERT_NE(decoded[0], decoded[2]);

    CameraSpec spec;
    spec.source.kind = FrameSourceKind::Directory;
    spec.source.directory = sources.str();
    const ovtest::CameraHandle camera = addCamera(spec);
    startDaemon();

    for (const bool mjpeg : {false, true}) {
        SCOPED_TRACE(mjpeg ? "native MJPEG" : "decoded BGR");
        vcam().clearFrameLog(camera.name);
        const std::string png = sources.str() + (mjpeg ? "/snap-mjpeg.png" : "/snap-bgr.png");
        std::vector<std::string> args = {"--json", "stream", "--size", "640x480", "--seconds", "2", "--snapshot", png};
        if (mjpeg) {
            args.push_back("--mjpeg");
        }
        const CliProcess::Result r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json summary = parseJson(r.out);
        EXPECT_GE(summary.value("frames", 0), 10) << r.out;
        EXPECT_EQ(summary.value("width", 0), 640) << r.out;

        int w = 0, h = 0;
        const std::vector<unsigned char> pixels = readPng(png, w, h);
        ASSERT_EQ(w, 640);
        ASSERT_EQ(h, 480);
        int matched = -1;
        for (size_t i = 0; i < decoded.size(); ++i) {
            if (pixels == decoded[i]) {
                matched = static_cast<int>(i);
            }
        }
        ASSERT_GE(matched, 0) << "the snapshot is none of the camera's pictures";
        // And the camera sent that picture, whole and unflagged, in this run.
        bool sent = false;
        for (const FrameRecord& f : vcam().frameLog(camera.name)) {
            sent = sent || (f.sourceIndex == matched && !f.truncated && !f.corrupt && !f.error &&
                            f.hash == ovtest::frameHash(jpegs[static_cast<size_t>(matched)].data(),
                                                        jpegs[static_cast<size_t>(matched)].size()));
        }
        EXPECT_TRUE(sent) << "picture " << matched;
    }
}

TEST_F(DevicectlTest, ControlSetThenGetRoundTripsAndBadRequestsFailClearly)
{
    const ovtest::CameraHandle camera = addCamera();
    startDaemon();

    // Unit 1 selector 13: a 5-byte register of the camera.
    const CliProcess::Result set = cli({"ctrl", "set", kDeviceId, "1", "13", "0a:0b:0c:0d:0e"});
    ASSERT_EQ(set.status, 0) << set.err;
    const CliProcess::Result get = cli({"ctrl", "get", "1", "13"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "0a 0b 0c 0d 0e\n");
    const CliProcess::Result getJson = cli({"--json", "ctrl", "get", kDeviceId, "1", "0x0d", "--len", "5"});
    ASSERT_EQ(getJson.status, 0) << getJson.err;
    EXPECT_EQ(parseJson(getJson.out).value("data", ""), "0a0b0c0d0e") << getJson.out;
    vcam().clearSetCurLog(camera.name);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"ctrl", "get", "99", "1"}, 1, "unit 99 selector 1"},
        {{"ctrl", "get", kDeviceId, "1", "13", "5", "6"}, 2, "unexpected argument '5'"},
        {{"ctrl", "set", "99", "1", "00"}, 1, "the camera refused SET_CUR of unit 99 selector 1"},
        {{"ctrl", "set", "1", "13", "000102030405060708"}, 1, "holds 5 bytes (GET_LEN) but the value has 9"},
        {{"ctrl", "get", "300", "1"}, 2, "UNIT wants a number from 0 to 255"},
        {{"ctrl", "set", "1", "13", "zz"}, 2, "hexadecimal bytes"},
    };
    for (const Case& c : cases) {
        const CliProcess::Result r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args[2] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << " " << c.args[2] << ": " << r.err;
    }
    // Nothing the checks refused reached the camera.
    for (const SetCurRecord& record : vcam().setCurLog(camera.name)) {
        EXPECT_FALSE(record.unit == 1 && record.selector == 13) << "a refused value was written";
    }
}

TEST_F(DevicectlTest, ASecondCliIsToldTheLeaseIsBusyAndByWhichDevice)
{
    addCamera();
    startDaemon();
    std::unique_ptr<CliProcess> first = cliInBackground({"stream", "--seconds", "20"});
    ASSERT_TRUE(waitForLeaseState("opened", 20s));

    const CliProcess::Result second = cli({"stream", kDeviceId, "--seconds", "1"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("lease busy"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find(kLeaseKey), std::string::npos) << second.err;

    first->signal(SIGINT);
    const CliProcess::Result ended = first->finish(20s);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find(kDeviceId + ": "), std::string::npos) << ended.out;
}

TEST_F(DevicectlTest, AKilledCliFreesTheCameraForTheNextWithinASecond)
{
    const ovtest::CameraHandle camera = addCamera();
    startDaemon();
    std::unique_ptr<CliProcess> streaming = cliInBackground({"stream", "--seconds", "60"});
    ASSERT_TRUE(waitForLeaseState("opened", 20s));
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().frameLog(camera.name).size() >= 5; }, 10s));

    streaming->signal(SIGKILL);
    const auto killed = Clock::now();
    streaming->finish(5s);
    ASSERT_TRUE(waitForLeaseState("", 5s));
    EXPECT_LT(Clock::now() - killed, 1s)
        << "the lease was freed after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count() << " ms";

    const CliProcess::Result next = cli({"--json", "stream", "--seconds", "1"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_GT(parseJson(next.out).value("frames", 0), 0) << next.out;
}

TEST_F(DevicectlTest, ClosingAStreamWhileAFrameIsHeldOrAwaitedReturnsPromptly)
{
    addCamera();
    startDaemon();
    const CliProcess::Result r = CliProcess::run({probe_, "close-held"}, 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("held-close ms="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ended=1 readable=1"), std::string::npos) << r.out;
    // The waiting reader noticed the close within its 50 ms wait slices.
    const size_t at = r.out.find("waiting-close ms=");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LT(std::stol(r.out.substr(at + 17)), 500) << r.out;
    EXPECT_TRUE(waitForLeaseState("", 5s));
}

}  // namespace

namespace {

// The CLI's JSON lines (one object per event) that have "event": `event`.
int countEvents(const std::string& out, const std::string& event)
{
    int n = 0;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const json line = json::parse(out.substr(start, end - start), nullptr, false);
        n += line.is_object() && line.value("event", "") == event ? 1 : 0;
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return n;
}

TEST_F(DevicectlTest, ButtonStillAndHotplugMessagesReachTheCli)
{
    const ovtest::CameraHandle camera = addCamera();
    startDaemon();

    {
        SCOPED_TRACE("button");
        std::unique_ptr<CliProcess> button = cliInBackground({"--json", "button", "--count", "1", "--seconds", "30"});
        ASSERT_TRUE(waitForLeaseState("opened", 20s));
        std::this_thread::sleep_for(300ms);  // a few of the daemon's 33 ms polls
        vcam().pressButton(camera.name);
        std::this_thread::sleep_for(300ms);
        vcam().releaseButton(camera.name);
        const CliProcess::Result r = button->finish(30s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(countEvents(r.out, "button"), 1) << r.out;
    }
    {
        SCOPED_TRACE("still");
        vcamtest::TempDir stills;
        std::unique_ptr<CliProcess> still =
            cliInBackground({"--json", "still", "--dir", stills.str(), "--timeout", "30"});
        ASSERT_TRUE(waitForLeaseState("opened", 20s));
        ASSERT_TRUE(ovtest::waitUntil([&] { return !vcam().frameLog(camera.name).empty(); }, 10s));
        std::this_thread::sleep_for(300ms);
        vcam().requestStill(camera.name);
        const CliProcess::Result r = still->finish(40s);
        ASSERT_EQ(r.status, 0) << r.err;
        const json saved = parseJson(r.out)["saved"];
        ASSERT_EQ(saved.size(), 1u) << r.out;
        EXPECT_TRUE(std::filesystem::exists(saved[0].value("path", ""))) << r.out;
    }
    {
        SCOPED_TRACE("hotplug");
        std::unique_ptr<CliProcess> watch = cliInBackground({"--json", "watch", "--seconds", "8"});
        std::this_thread::sleep_for(1500ms);
        ovtest::CameraSpec second;
        second.serial = "VCAM0002";
        addCamera(second);
        const CliProcess::Result r = watch->finish(30s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"deviceId\":\"04fc:5a01:VCAM0002\""), std::string::npos) << r.out;
        EXPECT_GE(countEvents(r.out, "hotplug"), 1) << r.out;
    }
}

}  // namespace

#ifdef OV_DEVICECTL_HAS_VIEW
namespace {

// A picture of flat blocks, each its own colour with distinct red, green
// and blue, so that a block in the wrong place or with channels swapped
// shows; written as a JPEG the camera sends.
std::vector<uint8_t> writeBlockPicture(const std::filesystem::path& dir, int width, int height, int blocks)
{
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int block = y * blocks / height * blocks + x * blocks / width;
            unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<unsigned char>(30 + block * 13 % 200);
            p[1] = static_cast<unsigned char>(220 - block * 29 % 190);
            p[2] = static_cast<unsigned char>(60 + block * 47 % 180);
        }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
    std::vector<uint8_t> jpeg;
    if (failed == 0) {
        jpeg.assign(out, out + size);
        std::ofstream(dir / "blocks.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(size));
    }
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

struct Region {
    int x, y, w, h;
};

// The largest difference of one channel between the screen and the picture
// over a region; the screen shows the picture at 1:1 from its top-left corner.
int largestDifference(const ovtest::Screenshot& screen, const std::vector<unsigned char>& picture, int width,
                      const Region& r)
{
    int largest = 0;
    for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x) {
            const uint8_t* shown = screen.at(x, y);
            const unsigned char* sent = &picture[(static_cast<size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                largest = std::max(largest, std::abs(int{shown[c]} - int{sent[c]}));
            }
        }
    }
    return largest;
}

TEST_F(DevicectlTest, ViewShowsTheCamerasFramesInAWindowAndEndsInOrderOnCtrlC)
{
    if (access(ovtest::XvfbDisplay::kServer, X_OK) != 0) {
        GTEST_SKIP() << "needs Xvfb (scripts/install-deps installs it)";
    }
    constexpr int kWidth = 640, kHeight = 480, kBlocks = 4;
    vcamtest::TempDir sources;
    const std::vector<uint8_t> jpeg = writeBlockPicture(sources.path(), kWidth, kHeight, kBlocks);
    int w = 0, h = 0;
    const std::vector<unsigned char> picture = decodeJpeg(jpeg, w, h);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    CameraSpec spec;
    spec.source.kind = FrameSourceKind::Directory;
    spec.source.directory = sources.str();
    addCamera(spec);
    startDaemon();

    // A screen of the window's size: the window covers it from (0, 0).
    ovtest::XvfbDisplay x11(kWidth, kHeight);
    // Under AddressSanitizer the window's process is checked for memory
    // errors but not for leaks: SDL leaves libdbus blocks behind at SDL_Quit,
    // and without frame pointers in libdbus their stacks cannot be told apart
    // for a suppression (full unwinding makes drawing too slow to test).
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::unique_ptr<CliProcess> view = cliInBackground(
        {"--json", "view", "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--fps", "30"},
        {"DISPLAY=" + x11.display(), "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"});

    // The middle of every block but the top-left one, under the rate readout.
    std::vector<Region> regions;
    const int bw = kWidth / kBlocks, bh = kHeight / kBlocks;
    for (int by = 0; by < kBlocks; ++by) {
        for (int bx = 0; bx < kBlocks; ++bx) {
            if (bx != 0 || by != 0) {
                regions.push_back({bx * bw + bw / 4, by * bh + bh / 4, bw / 2, bh / 2});
            }
        }
    }
    // Exact but for the rounding of a renderer's colour conversion.
    constexpr int kTolerance = 2;
    auto showsPicture = [&](const ovtest::Screenshot& screen) {
        for (const Region& r : regions) {
            if (largestDifference(screen, picture, kWidth, r) > kTolerance) {
                return false;
            }
        }
        return true;
    };
    ovtest::Screenshot screen;
    const bool shown = ovtest::waitUntil(
        [&] {
            screen = x11.capture();
            return showsPicture(screen);
        },
        20s, 50ms);
    if (!shown) {
        for (const Region& r : regions) {
            ADD_FAILURE() << "block at " << r.x << "," << r.y << " differs by up to "
                          << largestDifference(screen, picture, kWidth, r);
        }
        view->signal(SIGINT);
        const CliProcess::Result r = view->finish(20s);
        FAIL() << "the window did not show the camera's picture; view: " << r.out << r.err;
    }
    ASSERT_EQ(screen.width, kWidth);
    // The rate readout: white digits on a black box over the top-left block.
    bool white = false, black = false;
    for (int y = 0; y < bh / 2; ++y) {
        for (int x = 0; x < bw / 2; ++x) {
            const uint8_t* p = screen.at(x, y);
            white = white || (p[0] == 255 && p[1] == 255 && p[2] == 255);
            black = black || (p[0] == 0 && p[1] == 0 && p[2] == 0);
        }
    }
    EXPECT_TRUE(white && black) << "no rate readout in the top-left corner";

    view->signal(SIGINT);
    const CliProcess::Result r = view->finish(20s);
    EXPECT_EQ(r.status, 0) << r.err;
    const json summary = parseJson(r.out);
    EXPECT_GT(summary.value("frames", 0), 0) << r.out;
    EXPECT_EQ(summary.value("width", 0), kWidth) << r.out;
    EXPECT_EQ(summary.value("ended", ""), "stopped") << r.out;
    // The camera is free for the next client at once.
    EXPECT_TRUE(waitForLeaseState("", 5s));
    const CliProcess::Result next = cli({"--json", "stream", "--seconds", "1"});
    EXPECT_EQ(next.status, 0) << next.err;
}

TEST_F(DevicectlTest, ViewWithoutADisplaySaysSoAndLeavesTheCameraFree)
{
    addCamera();
    startDaemon();
    const CliProcess::Result r =
        CliProcess::run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", cli_, "view"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open a window"), std::string::npos) << r.err << r.out;
    EXPECT_TRUE(waitForLeaseState("", 5s)) << "the camera was left open";
}

}  // namespace
#endif
