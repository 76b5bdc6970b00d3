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
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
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

// Vendor and product in hexadecimal, then the serial number. The lease key below names the same
// camera with both numbers in decimal: 0x04fc is 1276 and 0x5a01 is 23041. A change to one string
// has to be carried into the other.
const std::string kDeviceId = "04fc:5a01:VCAM0001";  // the default camera
const std::string kLeaseKey = "1276:23041:VCAM0001";

// A JSON document the CLI printed; an empty object (and a failure) when it
// does not parse.
json parseJson(const std::string& text)
{
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw. The
    // empty object returned for it lets callers go on using value() with defaults, while the
    // recorded failure still fails the test.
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
    // The size comes from the header, so width and height are already set when the decode after it
    // fails. When the header itself cannot be read they keep the caller's values, which is why
    // callers start them at 0 and check them afterwards.
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        bgr.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), bgr.data(), width, width * 3, height, TJPF_BGR,
                          TJFLAG_FASTDCT) != 0) {
            // A failed decode may have filled part of the buffer. Emptying it keeps half a picture
            // from being compared as if it were a whole one.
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
    // libpng's simplified reader needs the version set before the first call. The format is chosen
    // after the header is read and before the buffer is sized, because PNG_IMAGE_SIZE depends on
    // it. A row stride of 0 asks for tightly packed rows, the same layout decodeJpeg produces, so
    // the two vectors can be compared directly.
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return {};
    }
    image.format = PNG_FORMAT_BGR;
    std::vector<unsigned char> bgr(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, bgr.data(), 0, nullptr) == 0) {
        return {};
    }
    // The size is handed out only after a complete read, so a caller that starts with zeros sees
    // zeros for a file that could not be read.
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return bgr;
}

// Fixture for the tests that need a daemon. The private bus and the installed copies are made once
// for the suite and held in statics; the daemon process and its log directory belong to one test.
// A test adds its cameras, calls startDaemon(), then drives the CLI through cli() or
// cliInBackground(); TearDown() stops the daemon and checks its exit status.
class DevicectlTest : public ovtest::VirtualCameraTest {
protected:
    static void SetUpTestSuite()
    {
        // Without root the suite's statics stay null, and SetUp() takes the null bus as its sign
        // to skip.
        if (geteuid() != 0) {
            return;
        }
        // The bus runs without the emulator's preload, like the clients.
        const char* preload = std::getenv("LD_PRELOAD");
        // Copied into a string because the pointer from getenv may no longer be valid once the
        // variable is unset on the next line.
        const std::string saved = preload != nullptr ? preload : "";
        unsetenv("LD_PRELOAD");
        bus_ = new ovtest::PrivateSystemBus();
        if (!saved.empty()) {
            setenv("LD_PRELOAD", saved.c_str(), 1);
        }
        // Set in this process after the bus has an address and before any daemon or client is
        // started, so that the processes started later find the private bus and not the machine's
        // own.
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
        // Released in the reverse of the order they were made. When the suite was skipped both
        // pointers are null and the deletes do nothing.
        delete installed_;
        installed_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown() still runs; stopDaemon()
        // copes with that because no daemon was started.
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root (the daemon's bus name, installed clients)";
        }
    }

    void TearDown() override
    {
        // Stopping comes first for two reasons: a bad exit status is itself a failure that
        // HasFailure() then sees, and the logs are read after the daemon has written its last
        // lines. The base class is torn down last, when the daemon process is gone.
        stopDaemon();
        if (HasFailure()) {
            // The daemon's side of a failure.
            std::ifstream log(logs_.path() / "device_helper.log");
            std::deque<std::string> tail;
            for (std::string line; std::getline(log, line);) {
                tail.push_back(line);
                // Keeps the last 40 lines: the 41st goes in at the back and the oldest drops off
                // the front. A log file that does not exist gives an empty tail.
                if (tail.size() > 40) {
                    tail.pop_front();
                }
            }
            for (const std::string& line : tail) {
                std::fprintf(stderr, "daemon: %s\n", line.c_str());
            }
            // Its standard error: the front's lines, and a sanitizer's report.
            std::ifstream err(logs_.path() / "device_helper_stderr.log");
            tail.clear();
            for (std::string line; std::getline(err, line);) {
                tail.push_back(line);
                if (tail.size() > 60) {
                    tail.pop_front();
                }
            }
            for (const std::string& line : tail) {
                std::fprintf(stderr, "daemon stderr: %s\n", line.c_str());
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
        // The variables are handed over as words to env. One that is not set here is passed as an
        // empty value, for example "LD_PRELOAD=", rather than left out.
        for (const char* name : {"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"}) {
            const char* value = std::getenv(name);
            argv.push_back(std::string(name) + "=" + (value != nullptr ? value : ""));
        }
        argv.insert(argv.end(), {std::string(OV_DAEMON), std::string("--log-dir"), logs_.str()});
        daemon_ = std::make_unique<CliProcess>(argv);
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            // Success of a whole client call is the sign of readiness, since it takes a daemon
            // that is on the bus and answering. The deadline is looked at between attempts, so an
            // attempt already under way is not cut short by it.
            if (cli({"version"}).status == 0) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        // FAIL() returns from this function only; it does not end the calling test, which goes on
        // and meets further failures. It also requires the function to return void.
        FAIL() << "the daemon did not start serving";
    }
    void stopDaemon()
    {
        // Does nothing when no daemon runs, so TearDown() can call it in any state. SIGTERM must
        // lead to an orderly exit with status 0; a crash or a sanitizer's error exit therefore
        // fails a test whose own checks all passed.
        if (daemon_) {
            daemon_->signal(SIGTERM);
            const CliProcess::Result r = daemon_->finish(20s);
            EXPECT_EQ(r.status, 0) << r.err;
            daemon_.reset();
        }
    }

    CliProcess::Result cli(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s)
    {
        // The path of the installed copy goes in front, so callers pass just the words a user
        // would type after the program's name.
        args.insert(args.begin(), cli_);
        return CliProcess::run(args, timeout);
    }
    // `environment`: VAR=VALUE words added to the CLI's environment.
    std::unique_ptr<CliProcess> cliInBackground(std::vector<std::string> args,
                                                std::vector<std::string> environment = {})
    {
        args.insert(args.begin(), cli_);
        // The two insertions at the front build the line from right to left: {"view"} with
        // {"DISPLAY=:5"} becomes /usr/bin/env DISPLAY=:5, then the CLI's path, then view. Without
        // extra variables the CLI is started directly.
        if (!environment.empty()) {
            environment.insert(environment.begin(), "/usr/bin/env");
            args.insert(args.begin(), environment.begin(), environment.end());
        }
        return std::make_unique<CliProcess>(args);
    }

    // The lease as `lease query --json` shows it.
    json lease()
    {
        // Asks through the CLI, so a query is a client process of its own with its own connection.
        // A query that fails is recorded as a test failure here, even when the caller is polling
        // and a later query succeeds.
        const CliProcess::Result r = cli({"--json", "lease", "query"});
        EXPECT_EQ(r.status, 0) << r.err;
        return parseJson(r.out);
    }
    // An empty `state` means "no lease at all", which the query shows as an empty JSON value.
    // Unparseable output also becomes an empty object, but parseJson() has recorded a failure by
    // then, so it cannot pass for a freed camera.
    bool waitForLeaseState(const std::string& state, std::chrono::milliseconds timeout)
    {
        return ovtest::waitUntil(
            [&] {
                const json l = lease();
                return state.empty() ? l.empty() : l.value("state", "") == state;
            },
            timeout, 20ms);
    }

    // The lines of the daemon's front (its standard error log) that contain `text`.
    std::vector<std::string> frontLines(const std::string& text) const
    {
        // Reads the log from the start on every call and keeps the order of writing, so back() is
        // the newest match and a growing count means a new line. A file that is not there yet
        // gives no lines.
        std::vector<std::string> lines;
        std::ifstream log(logs_.path() / "device_helper_stderr.log");
        for (std::string line; std::getline(log, line);) {
            if (line.find(text) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // The local time a front line starts with ("2025-03-04 05:06:07.089 ...").
    static std::optional<std::chrono::system_clock::time_point> lineTime(const std::string& line)
    {
        std::tm local{};
        int millis = 0;
        // The first 19 characters are date and time and the next 4 are the point and the
        // milliseconds, hence at least 23. For "2025-03-04 05:06:07.089" strptime reads up to the
        // seconds and sscanf turns ".089" into 89; %d reads decimal, so the leading zero does no
        // harm.
        if (line.size() < 23 || strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &local) == nullptr ||
            std::sscanf(line.c_str() + 19, ".%3d", &millis) != 1) {
            return std::nullopt;
        }
        // Tells mktime to work out for itself whether daylight saving time applies. The zeroed
        // structure would otherwise claim standard time and shift summer stamps by an hour.
        local.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
    }
    const vcamtest::TempDir& logDir() const
    {
        return logs_;
    }

    static ovtest::PrivateSystemBus* bus_;
    static ovtest::InstalledPrograms* installed_;
    static std::string cli_;
    static std::string probe_;

private:
    // Declared before the process that writes into it: members are destroyed in reverse order, so
    // the daemon's process object goes before the directory does.
    vcamtest::TempDir logs_;
    std::unique_ptr<CliProcess> daemon_;
};

ovtest::PrivateSystemBus* DevicectlTest::bus_ = nullptr;
ovtest::InstalledPrograms* DevicectlTest::installed_ = nullptr;
std::string DevicectlTest::cli_;
std::string DevicectlTest::probe_;

// Compares two routes to the same data: the CLI's JSON list and the enumeration fetched by the
// probe. The human form is only searched for the id and the product name, so its layout can change
// freely.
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
    // The device id is in the CLI's list but not in the probe's answer. Once it is taken out the
    // two documents must be equal as a whole, so a field missing, added or changed on either side
    // fails the test.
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
    // Exit statuses checked here follow one rule: 2 for a command line that is wrong in itself,
    // such as a malformed size or an unknown subcommand, and 1 for a well-formed request that
    // could not be carried out.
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
    // Run by its own path and not through cli(), which would put the properly installed copy in
    // front.
    const CliProcess::Result refused = CliProcess::run({uninstalled, "version"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the daemon refused this program: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("cmake --install"), std::string::npos) << refused.err;

    // --json adds the error as an object for scripts.
    const CliProcess::Result scripted = cli({"--json", "stream", "04fc:9999:NONE"});
    // In JSON mode standard output still parses when the command fails, and its "error" field
    // carries a short fixed cause instead of the longer sentence checked above.
    EXPECT_EQ(parseJson(scripted.out).value("error", ""), "no such camera") << scripted.out;
}

// Follows one picture from end to end: known JPEGs are given to the camera, the CLI saves a
// snapshot, and the snapshot's pixels must equal this test's own decode of one of them. The
// comparison is exact, so decodeJpeg() has to keep the same decoder flags as the code it is
// compared with.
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
        // Cleared for each round so that the check at the end can be met only by frames sent
        // during this run, not by those of the round before.
        vcam().clearFrameLog(camera.name);
        const std::string png = sources.str() + (mjpeg ? "/snap-mjpeg.png" : "/snap-bgr.png");
        std::vector<std::string> args = {"--json", "stream", "--size", "640x480", "--seconds", "2", "--snapshot", png};
        if (mjpeg) {
            args.push_back("--mjpeg");
        }
        const CliProcess::Result r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json summary = parseJson(r.out);
        // A loose lower bound for two seconds of streaming: at 30 frames a second about 60 would
        // arrive, and a slow machine may miss many of them.
        EXPECT_GE(summary.value("frames", 0), 10) << r.out;
        EXPECT_EQ(summary.value("width", 0), 640) << r.out;

        int w = 0, h = 0;
        const std::vector<unsigned char> pixels = readPng(png, w, h);
        ASSERT_EQ(w, 640);
        ASSERT_EQ(h, 480);
        int matched = -1;
        for (size_t i = 0; i < decoded.size(); ++i) {
            // Compares size and content together. The pictures were shown to differ, so at most
            // one index can match, and -1 is left when none does.
            if (pixels == decoded[i]) {
                matched = static_cast<int>(i);
            }
        }
        ASSERT_GE(matched, 0) << "the snapshot is none of the camera's pictures";
        // And the camera sent that picture, whole and unflagged, in this run.
        bool sent = false;
        // Uses the index in `decoded` as the camera's source index, so the order in which
        // writeJpegFiles() returns the pictures must be the order in which the camera numbers
        // them. The hash guards the bytes as well as the index.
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
    // The device may be left out while a single camera is attached. The value set with colons
    // comes back as lower-case bytes with spaces between them, and in JSON as one run of digits;
    // 0x0d and 13 name the same selector.
    const CliProcess::Result get = cli({"ctrl", "get", "1", "13"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "0a 0b 0c 0d 0e\n");
    const CliProcess::Result getJson = cli({"--json", "ctrl", "get", kDeviceId, "1", "0x0d", "--len", "5"});
    ASSERT_EQ(getJson.status, 0) << getJson.err;
    EXPECT_EQ(parseJson(getJson.out).value("data", ""), "0a0b0c0d0e") << getJson.out;
    // Drops the good write from above. Any write to unit 1 selector 13 still found after the cases
    // must then come from a request that should have been refused.
    vcam().clearSetCurLog(camera.name);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Each message has to be precise enough to act on. The fourth case sends 18 hexadecimal
    // digits, 9 bytes, to a register of 5; the second has two words too many and the first of them
    // is named.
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
    // The second client must arrive while the first really holds the camera. Without this wait it
    // could win the race, and the test would see the wrong one refused.
    ASSERT_TRUE(waitForLeaseState("opened", 20s));

    const CliProcess::Result second = cli({"stream", kDeviceId, "--seconds", "1"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("lease busy"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find(kLeaseKey), std::string::npos) << second.err;

    // An interrupt is a normal way to end a stream: the CLI closes it, prints its summary for the
    // device and exits with 0, long before the 20 seconds are up.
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
    // Makes sure frames are flowing before the kill, so that the daemon has a running stream to
    // clean up and not merely an open device.
    ASSERT_TRUE(ovtest::waitUntil([&] { return vcam().frameLog(camera.name).size() >= 5; }, 10s));

    // The daemon's own word for the moment the camera was closed and the
    // lease freed: the time stamp of its clean-up line for the connection.
    const std::vector<std::string> before = frontLines("owned sessions closed");
    streaming->signal(SIGKILL);
    // Wall-clock time and not the steady clock used elsewhere, because it is compared with the
    // local time stamp in the daemon's log. Both processes run on the same machine and share that
    // clock.
    const auto killed = std::chrono::system_clock::now();
    // Collects the killed process. Its result is ignored, as a process ended by SIGKILL has no
    // useful status.
    streaming->finish(5s);
    std::vector<std::string> after;
    ASSERT_TRUE(
        ovtest::waitUntil([&] { return (after = frontLines("owned sessions closed")).size() > before.size(); }, 20s))
        << "the daemon never cleaned up after the killed client";
    // An unreadable stamp gives no value and stops the test on the next line, before the optional
    // is dereferenced.
    const std::optional<std::chrono::system_clock::time_point> freed = lineTime(after.back());
    ASSERT_TRUE(freed) << after.back();
    EXPECT_LT(*freed - killed, 1s) << "the daemon freed the camera "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(*freed - killed).count()
                                   << " ms after the kill: " << after.back();
    // The log line is the daemon's claim; this and the stream that follows show from the client's
    // side that the camera can be used again.
    ASSERT_TRUE(waitForLeaseState("", 5s));

    const CliProcess::Result next = cli({"--json", "stream", "--seconds", "1"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_GT(parseJson(next.out).value("frames", 0), 0) << next.out;
}

TEST_F(DevicectlTest, ClosingAStreamWhileAFrameIsHeldOrAwaitedReturnsPromptly)
{
    addCamera();
    startDaemon();
    // The probe does the timing inside its own process and prints the results as text; the test
    // reads the numbers from there, so starting the program does not count towards them.
    const CliProcess::Result r = CliProcess::run({probe_, "close-held"}, 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("held-close ms="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ended=1 readable=1"), std::string::npos) << r.out;
    // The waiting reader noticed the close within its 50 ms wait slices.
    const size_t at = r.out.find("waiting-close ms=");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 17 is the length of "waiting-close ms=", so the number starts right there and stol stops at
    // the first character that is not a digit. The limit of 500 ms is ten of the reader's 50 ms
    // wait slices, enough for a slow machine but far below a hang.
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
        // For a last line without a newline `end` is npos; the count is then huge and substr cuts
        // it to the rest of the text. A line that is not JSON becomes a discarded value, which is
        // no object and so is not counted.
        const json line = json::parse(out.substr(start, end - start), nullptr, false);
        n += line.is_object() && line.value("event", "") == event ? 1 : 0;
        // Setting `start` to the size ends the loop after an unterminated line. Adding 1 to npos
        // would wrap to 0 and start over for ever.
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return n;
}

// Three daemon messages are tested one after another on one daemon. Each block lets its client
// finish before the next begins, since the button and the still commands both need the camera's
// lease.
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
        // The button is held for about nine of the daemon's polls, so a press cannot fall between
        // two of them. With --count 1 the command ends after that press and does not use up its 30
        // seconds.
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
        // An open lease does not yet mean that pictures arrive. The request for a still waits for
        // the first frame and a little longer, so that the stream it belongs to is running.
        ASSERT_TRUE(ovtest::waitUntil([&] { return !vcam().frameLog(camera.name).empty(); }, 10s));
        std::this_thread::sleep_for(300ms);
        vcam().requestStill(camera.name);
        const CliProcess::Result r = still->finish(40s);
        ASSERT_EQ(r.status, 0) << r.err;
        // The command reports what it saved as a list of entries with a path. The file is checked
        // inside this block because the directory belongs to it.
        const json saved = parseJson(r.out)["saved"];
        ASSERT_EQ(saved.size(), 1u) << r.out;
        EXPECT_TRUE(std::filesystem::exists(saved[0].value("path", ""))) << r.out;
    }
    {
        SCOPED_TRACE("hotplug");
        std::unique_ptr<CliProcess> watch = cliInBackground({"--json", "watch", "--seconds", "8"});
        // The monitor runs and its notices reach the CLI once it says so.
        const std::optional<std::string> watching = watch->waitForLine(
            [](const std::string& line) { return parseJson(line).value("event", "") == "watching"; }, 20s);
        ASSERT_TRUE(watching) << "watch never said it was watching";
        EXPECT_EQ(countEvents(*watching, "watching"), 1);
        // Attached only after the client has said it is watching; a camera added earlier could be
        // missed. The new serial number alone gives it a different id, as vendor and product keep
        // their defaults.
        ovtest::CameraSpec second;
        second.serial = "VCAM0002";
        addCamera(second);
        const CliProcess::Result r = watch->finish(30s);
        EXPECT_EQ(r.status, 0) << r.err;
        // Searches the raw text, so it relies on JSON printed without a space after the colon.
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
            // Evaluated from left to right in whole numbers: row times `blocks` plus column. At
            // x=330, y=130 of a 640x480 picture with 4 blocks a side, the row is 520/480 = 1 and
            // the column 1320/640 = 2, which gives block 6 and the colour 108, 46, 162. The
            // offsets and remainders keep every channel between 30 and 239, so no block is pure
            // black or white.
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
    // Full colour resolution and high quality keep the flat blocks flat and their edges from
    // bleeding into one another. The null `out` lets TurboJPEG allocate the result, which is why
    // it is given back with tjFree. A failure returns an empty vector, and the caller's size check
    // then stops the test.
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

// A rectangle in pixels that covers x up to but not including x + w, and likewise for y. It must
// lie inside both the screen and the picture, as the loops do no bounds check.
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
            // The same x and y are used on both sides, which holds only while the window sits at
            // the origin and is not scaled. Channels are compared by position, so the screenshot
            // must hand out its pixels in the picture's order: blue, green, red.
            const unsigned char* sent = &picture[(static_cast<size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                largest = std::max(largest, std::abs(int{shown[c]} - int{sent[c]}));
            }
        }
    }
    return largest;
}

// Checks the view on a virtual screen by its pixels. The camera sends one fixed picture over and
// over, so any frame on show will do and no frame has to be matched to a moment.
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
    // The setting is appended to whatever ASAN_OPTIONS holds, so the later word wins over an
    // earlier one for leaks. With the variable unset the value is ":detect_leaks=0", the colon
    // being just a separator.
    std::unique_ptr<CliProcess> view = cliInBackground(
        {"--json", "view", "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--fps", "30"},
        {"DISPLAY=" + x11.display(), "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"});

    // The middle of every block but the top-left one, under the rate readout.
    std::vector<Region> regions;
    const int bw = kWidth / kBlocks, bh = kHeight / kBlocks;
    for (int by = 0; by < kBlocks; ++by) {
        for (int bx = 0; bx < kBlocks; ++bx) {
            if (bx != 0 || by != 0) {
                // Takes the inner half of a block in both directions and so stays clear of its
                // edges. With blocks of 160 by 120 pixels, the second block of the top row gives
                // x=200, y=30, w=80, h=60; 15 regions result.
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
    // The screen is captured again and again because the window takes time to appear and to draw
    // its first frame. The last capture stays in `screen`, where the failure report and the
    // readout check below use it.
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
        // The client is ended first because its output, the best hint at the cause, is complete
        // only then.
        view->signal(SIGINT);
        const CliProcess::Result r = view->finish(20s);
        FAIL() << "the window did not show the camera's picture; view: " << r.out << r.err;
    }
    ASSERT_EQ(screen.width, kWidth);
    // The rate readout: white digits on a black box over the top-left block.
    bool white = false, black = false;
    // Looks at the top-left 80 by 60 pixels. The block beneath has the colour 30, 220, 60, so pure
    // white and pure black can come only from something drawn over it.
    for (int y = 0; y < bh / 2; ++y) {
        for (int x = 0; x < bw / 2; ++x) {
            const uint8_t* p = screen.at(x, y);
            white = white || (p[0] == 255 && p[1] == 255 && p[2] == 255);
            black = black || (p[0] == 0 && p[1] == 0 && p[2] == 0);
        }
    }
    EXPECT_TRUE(white && black) << "no rate readout in the top-left corner";

    // One interrupt must end the window, close the stream and still print the summary, with
    // "stopped" telling this ending apart from others.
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
    // Both variables are removed, since either could lead to a screen on the machine that runs the
    // test. The failure must also leave no lease behind, which the last check confirms.
    const CliProcess::Result r =
        CliProcess::run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", cli_, "view"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open a window"), std::string::npos) << r.err << r.out;
    EXPECT_TRUE(waitForLeaseState("", 5s)) << "the camera was left open";
}

}  // namespace
#endif

namespace {

// A control register's value as the layout the daemon names ("s16",
// "s32,s32"): one number per field, little-endian, signed where it says so.
json registerValue(const std::vector<uint8_t>& bytes, const std::string& layout)
{
    // A limit the camera's description leaves empty is expected as JSON null, not as 0, which
    // would be a real value.
    if (bytes.empty()) {
        return nullptr;
    }
    json fields = json::array();
    size_t offset = 0;
    for (size_t start = 0; start <= layout.size();) {
        const size_t comma = layout.find(',', start);
        const std::string field = layout.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The letter gives the sign and the rest the width in bits: "s16" is 16 / 8 = 2 bytes.
        // Using at() below makes a layout longer than the value throw instead of reading past the
        // end.
        const size_t size = std::stoul(field.substr(1)) / 8;
        uint64_t v = 0;
        for (size_t i = 0; i < size; ++i) {
            v |= uint64_t{bytes.at(offset + i)} << (8 * i);
        }
        // Extends the sign to 64 bits. The bytes FB FF in "s16" give 0xFFFB; bit 15 is set, so all
        // higher bits are filled and the cast yields -5. The same bytes as "u16" stay 65531.
        if (field[0] == 's' && (v >> (8 * size - 1)) != 0) {
            v |= ~uint64_t{0} << (8 * size);
        }
        fields.push_back(static_cast<int64_t>(v));
        offset += size;
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // A layout shorter than the register would go unnoticed otherwise. A single field is returned
    // as a plain number and several as an array, the two shapes the CLI prints.
    EXPECT_EQ(offset, bytes.size()) << layout;
    return fields.size() == 1 ? fields[0] : fields;
}

// pan_tilt_absolute in place of the maker's selector-13 register: two signed
// 32-bit fields, pan and tilt in arc seconds.
ovtest::ControlSpec panTilt()
{
    // Lays out pan and then tilt with the lowest byte first. The conversion to unsigned gives the
    // two's complement bits before shifting: -36000 is 0xFFFF7360 and becomes 60 73 FF FF.
    auto two = [](int32_t pan, int32_t tilt) {
        std::vector<uint8_t> b(8);
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<uint8_t>(static_cast<uint32_t>(pan) >> (8 * i));
            b[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(tilt) >> (8 * i));
        }
        return b;
    };
    ovtest::ControlSpec c;
    c.unit = ovtest::kCameraTerminalUnit;
    c.selector = 0x0D;
    c.length = 8;
    c.min = two(-36000, -18000);
    // The limits are multiples of the step of 3600, ten steps of pan and five of tilt to either
    // side of 0. The refusal cases of the set test depend on these numbers.
    c.max = two(36000, 18000);
    c.res = two(3600, 3600);
    c.def = two(0, 0);
    c.cur = c.def;
    return c;
}

TEST_F(DevicectlTest, CtrlListShowsExactlyTheCamerasAnnouncedControlsWithItsLimits)
{
    addCamera();
    startDaemon();
    const CliProcess::Result r = cli({"--json", "ctrl", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json listed = parseJson(r.out);
    ASSERT_TRUE(listed.is_array()) << r.out;

    // Every announced register once, with the camera's own limits; the
    // maker's registers (button, validate) are not announced.
    std::vector<ovtest::ControlSpec> announced;
    // The expected list comes from the emulator's own description of the camera, so a control
    // added there is covered without a change here. Equal counts plus a match for each announced
    // control rule out extra entries in the CLI's list.
    for (const ovtest::ControlSpec& c : CameraSpec::defaultControls()) {
        if (c.announced) {
            announced.push_back(c);
        }
    }
    ASSERT_EQ(listed.size(), announced.size()) << r.out;
    for (const ovtest::ControlSpec& c : announced) {
        SCOPED_TRACE(testing::Message() << int{c.unit} << "/" << int{c.selector});
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const json& l) {
            return l.value("unit", -1) == c.unit && l.value("selector", -1) == c.selector;
        });
        ASSERT_NE(it, listed.end());
        const json& l = *it;
        EXPECT_EQ(l.value("size", 0), c.length);
        EXPECT_EQ(l.value("info", -1), c.info);
        // Bit 1 of a control's info byte says that it accepts SET requests; a control without it
        // must be shown as read-only.
        EXPECT_EQ(l.value("readOnly", false), (c.info & 0x02) == 0);
        // The layout is taken from the CLI's answer and used to decode the camera's raw bytes. A
        // wrong width or sign therefore shows up as a wrong limit or a layout that does not fit
        // the register.
        const std::string layout = l.value("layout", "");
        EXPECT_EQ(l["min"], registerValue(c.min, layout));
        EXPECT_EQ(l["max"], registerValue(c.max, layout));
        EXPECT_EQ(l["step"], registerValue(c.res, layout));
        EXPECT_EQ(l["default"], registerValue(c.def, layout));
        EXPECT_EQ(l["current"], registerValue(c.cur, layout));
    }
    // The standard names and kinds, as the USB Video Class numbers them.
    const struct {
        const char* name;
        int unit, selector;
        const char* layout;
        const char* type;
    } names[] = {
        {"brightness", 5, 2, "s16", "integer"},       {"white_balance_temperature_auto", 5, 11, "u8", "boolean"},
        {"power_line_frequency", 5, 5, "u8", "menu"}, {"exposure_time_absolute", 1, 4, "u32", "integer"},
        {"auto_exposure_mode", 1, 2, "u8", "bitmap"}, {"focus_auto", 1, 8, "u8", "boolean"},
        {"privacy", 1, 17, "u8", "boolean"}};
    for (const auto& n : names) {
        const auto it =
            std::find_if(listed.begin(), listed.end(), [&](const json& l) { return l.value("name", "") == n.name; });
        ASSERT_NE(it, listed.end()) << n.name;
        EXPECT_EQ((*it)["unit"], n.unit) << n.name;
        EXPECT_EQ((*it)["selector"], n.selector) << n.name;
        EXPECT_EQ((*it)["layout"], n.layout) << n.name;
        EXPECT_EQ((*it)["type"], n.type) << n.name;
    }
    // People get a table of the same.
    const CliProcess::Result table = cli({"ctrl", "list"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("brightness"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("read-only"), std::string::npos) << table.out;
    // One line for each control and one for the heading.
    EXPECT_EQ(static_cast<size_t>(std::count(table.out.begin(), table.out.end(), '\n')), announced.size() + 1)
        << table.out;
}

TEST_F(DevicectlTest, CtrlSetByNameIsCheckedAgainstTheCamerasLimitsAndSurvivesAGet)
{
    const ovtest::CameraHandle camera = addCamera();
    CameraSpec panTiltCamera;
    panTiltCamera.serial = "VCAM0002";
    // Every control with selector 13 goes, whatever its unit, so that the register added next is
    // the only one there. The first camera keeps the original, which the raw write at the end
    // uses.
    panTiltCamera.controls.erase(std::remove_if(panTiltCamera.controls.begin(), panTiltCamera.controls.end(),
                                                [](const ovtest::ControlSpec& c) { return c.selector == 0x0D; }),
                                 panTiltCamera.controls.end());
    panTiltCamera.controls.push_back(panTilt());
    const ovtest::CameraHandle second = addCamera(panTiltCamera);
    startDaemon();
    vcam().clearSetCurLog(camera.name);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // on standard error, or standard output for status 0
    };
    const std::string two = "04fc:5a01:VCAM0002";
    // The pan and tilt cases separate the two checks: 39600 is eleven steps of 3600 and so on the
    // step but beyond 36000, while 3000 lies within the range but off the step. In the pair,
    // brightness=10 would be fine alone; contrast=96 must stop both, so all values are checked
    // before the first is written.
    const Case cases[] = {
        {{"ctrl", "set", kDeviceId, "brightness=65"}, 1, "brightness=65 is outside the camera's range -64 to 64"},
        {{"ctrl", "set", kDeviceId, "brightness=-65"}, 1, "outside the camera's range"},
        {{"ctrl", "set", kDeviceId, "hue=150"}, 1, "hue=150 is off the camera's step"},
        {{"ctrl", "set", kDeviceId, "privacy=1"}, 1, "privacy is read-only on this camera"},
        {{"ctrl", "set", kDeviceId, "auto_exposure_mode=2"}, 1, "not a mode the camera offers (it offers 1, 8)"},
        {{"ctrl", "set", kDeviceId, "brightness=10", "contrast=96"}, 1, "contrast=96 is outside"},
        {{"ctrl", "set", kDeviceId, "zoom=2"}, 1, "has no control named 'zoom'"},
        {{"ctrl", "set", kDeviceId, "brightness=bright"}, 2, "brightness takes a number"},
        {{"ctrl", "get", kDeviceId, "brightness", "--len", "2"}, 2, "--len and --req belong to the raw form"},
        {{"ctrl", "set", two, "pan_tilt_absolute=3600"}, 2, "pan_tilt_absolute takes 2 number(s)"},
        {{"ctrl", "set", two, "pan_tilt_absolute=39600,0"}, 1, "outside the camera's range -36000,-18000 to"},
        {{"ctrl", "set", two, "pan_tilt_absolute=3000,0"}, 1, "off the camera's step"},
    };
    for (const Case& c : cases) {
        const CliProcess::Result r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args.back() << ": " << r.err;
    }
    // Nothing refused reached a camera, the good first half of a refused
    // pair included.
    EXPECT_TRUE(vcam().setCurLog(camera.name).empty());
    EXPECT_TRUE(vcam().setCurLog(second.name).empty());

    // Values inside the limits are written as the camera takes them, and read back.
    const CliProcess::Result set =
        cli({"ctrl", "set", kDeviceId, "brightness=-5", "hue=-1900", "focus_auto=off", "auto_exposure_mode=1"});
    ASSERT_EQ(set.status, 0) << set.err;
    // The records must come in the order of the command line and carry the register's own bytes,
    // lowest first: -5 is 0xFFFB and is sent as FB FF, -1900 is 0xF894 and is sent as 94 F8.
    // One-byte controls send one byte, with "off" as 0.
    EXPECT_EQ(
        vcam().setCurLog(camera.name),
        (std::vector<SetCurRecord>{{0, 5, 2, {0xFB, 0xFF}}, {0, 5, 6, {0x94, 0xF8}}, {0, 1, 8, {0}}, {0, 1, 2, {1}}}));
    const CliProcess::Result get = cli({"ctrl", "get", "brightness", "hue", "focus_auto"});
    EXPECT_EQ(get.status, 2) << "two cameras: the device must be named";
    const CliProcess::Result got = cli({"ctrl", "get", kDeviceId, "brightness", "hue", "focus_auto", "contrast"});
    ASSERT_EQ(got.status, 0) << got.err;
    // The first three show the values just written. Contrast was part of the refused pair and
    // still reads 32, not 96.
    EXPECT_EQ(got.out, "brightness=-5\nhue=-1900\nfocus_auto=0\ncontrast=32\n");
    const CliProcess::Result pan = cli({"--json", "ctrl", "set", two, "pan_tilt_absolute=-7200,3600"});
    ASSERT_EQ(pan.status, 0) << pan.err;
    EXPECT_EQ(parseJson(pan.out)["set"][0]["value"], json::array({-7200, 3600})) << pan.out;
    const CliProcess::Result panBack = cli({"--json", "ctrl", "get", two, "pan_tilt_absolute"});
    EXPECT_EQ(parseJson(panBack.out)["controls"][0]["value"], json::array({-7200, 3600})) << panBack.out;

    // The raw form still reaches any register, the maker's own too.
    const CliProcess::Result raw = cli({"ctrl", "get", kDeviceId, "5", "2"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, "fb ff\n");
    const CliProcess::Result rawSet = cli({"ctrl", "set", kDeviceId, "1", "13", "0102030405"});
    EXPECT_EQ(rawSet.status, 0) << rawSet.err;
}

// The camera's pictures of a directory source, and their decodes.
struct KnownFrames {
    // The two lists run in parallel: decoded[i] is the picture of jpegs[i], and i is compared with
    // the source index in the camera's frame log.
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<std::vector<unsigned char>> decoded;
};

KnownFrames writeKnownFrames(const std::filesystem::path& dir, int count, int width, int height)
{
    KnownFrames known;
    known.jpegs = vcamtest::writeJpegFiles(dir, count, width, height);
    for (const std::vector<uint8_t>& jpeg : known.jpegs) {
        int w = 0, h = 0;
        // Sizes are checked without stopping, so a picture that fails to decode leaves an empty
        // entry, keeps the lists in step and fails the test.
        known.decoded.push_back(decodeJpeg(jpeg, w, h));
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
    }
    return known;
}

// Whether `picked` (source indices) is a subsequence of what the camera sent,
// in order.
bool sentInThatOrder(const std::vector<int>& picked, const std::vector<FrameRecord>& log)
{
    // Walks the log once and moves on to the next wanted picture at each match. For picked 2, 0
    // and a log of 0, 2, 1, 0 the second and fourth records match and the answer is true; for 0,
    // 2, 1 it is false. Frames in between may be missing from `picked`, and damaged ones do not
    // count as sent.
    size_t at = 0;
    for (const FrameRecord& f : log) {
        if (at < picked.size() && f.sourceIndex == picked[at] && !f.truncated && !f.corrupt && !f.error) {
            ++at;
        }
    }
    return at == picked.size();
}

TEST_F(DevicectlTest, RecordGivesTheCamerasFramesDecodedOnAPipeAndAsTheyCameInAFile)
{
    // More frames than the five pictures, so pictures must repeat; the order test then has to
    // follow the repeats as well.
    constexpr int kWidth = 640, kHeight = 480, kFrames = 12;
    vcamtest::TempDir sources;
    const KnownFrames known = writeKnownFrames(sources.path(), 5, kWidth, kHeight);
    CameraSpec spec;
    spec.source.kind = FrameSourceKind::Directory;
    spec.source.directory = sources.str();
    const ovtest::CameraHandle camera = addCamera(spec);
    startDaemon();

    {
        SCOPED_TRACE("decoded frames on standard output");
        vcam().clearFrameLog(camera.name);
        const CliProcess::Result r =
            cli({"--json", "record", "--output", "-", "--frames", std::to_string(kFrames), "--size", "640x480"});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight * 3;
        // The exact size, 12 times 921600 bytes, shows that nothing but pixels went to standard
        // output even with --json on; a single stray character would shift all later frames.
        ASSERT_EQ(r.out.size(), frameBytes * kFrames) << r.err;
        std::vector<int> picked;
        for (int f = 0; f < kFrames; ++f) {
            const std::string_view frame(r.out.data() + f * frameBytes, frameBytes);
            int match = -1;
            for (size_t i = 0; i < known.decoded.size(); ++i) {
                if (frame == std::string_view(reinterpret_cast<const char*>(known.decoded[i].data()), frameBytes)) {
                    match = static_cast<int>(i);
                }
            }
            ASSERT_GE(match, 0) << "frame " << f << " is none of the camera's pictures";
            picked.push_back(match);
        }
        EXPECT_TRUE(sentInThatOrder(picked, vcam().frameLog(camera.name)));
        // The summary goes to standard error, as one JSON object.
        const json summary = parseJson(r.err.substr(r.err.rfind('{')));
        EXPECT_EQ(summary.value("frames", 0), kFrames) << r.err;
        EXPECT_EQ(summary.value("format", ""), "bgr24") << r.err;
        EXPECT_TRUE(summary.contains("missed")) << r.err;
    }
    {
        SCOPED_TRACE("the camera's JPEGs in a file");
        vcam().clearFrameLog(camera.name);
        const std::string file = sources.str() + "/recording.mjpeg";
        const std::string snapshot = sources.str() + "/last.JPG";
        const CliProcess::Result r = cli({"--json", "record", "--output", file, "--frames", std::to_string(kFrames),
                                          "--size", "640x480", "--snapshot", snapshot});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int> picked;
        // The file is JPEGs end to end with nothing between them, so each one is recognised by its
        // bytes and its length leads to the next. At the end of the file compare() sees fewer
        // bytes than a whole picture, so a cut-off last frame matches nothing and fails.
        for (size_t at = 0; at < bytes.size();) {
            int match = -1;
            for (size_t i = 0; i < known.jpegs.size(); ++i) {
                const std::vector<uint8_t>& j = known.jpegs[i];
                if (bytes.compare(at, j.size(), reinterpret_cast<const char*>(j.data()), j.size()) == 0) {
                    match = static_cast<int>(i);
                }
            }
            ASSERT_GE(match, 0) << "the bytes at " << at << " are none of the camera's JPEGs";
            picked.push_back(match);
            at += known.jpegs[static_cast<size_t>(match)].size();
        }
        EXPECT_EQ(picked.size(), static_cast<size_t>(kFrames));
        EXPECT_TRUE(sentInThatOrder(picked, vcam().frameLog(camera.name)));
        // With a file as the target standard output is free, and the summary goes there instead of
        // to standard error.
        EXPECT_EQ(parseJson(r.out).value("frames", 0), kFrames) << r.out;
        // A .JPG snapshot of a native stream is the camera's own JPEG: the last one.
        std::ifstream snap(snapshot, std::ios::binary);
        const std::string last((std::istreambuf_iterator<char>(snap)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(picked.empty());
        const std::vector<uint8_t>& expected = known.jpegs[static_cast<size_t>(picked.back())];
        EXPECT_EQ(last, std::string(expected.begin(), expected.end()));
    }
    {
        SCOPED_TRACE("snapshots by extension");
        const std::string jpg = sources.str() + "/decoded.jpeg";
        // Without the option for native frames the stream is decoded, so this JPEG is a newly
        // encoded one; it is checked for being readable and of the right width, not for equal
        // bytes.
        const CliProcess::Result r = cli({"stream", "--frames", "2", "--snapshot", jpg});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream snap(jpg, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(snap)), std::istreambuf_iterator<char>());
        int w = 0, h = 0;
        EXPECT_FALSE(decodeJpeg(bytes, w, h).empty()) << "not a JPEG";
        EXPECT_EQ(w, kWidth);
        // An extension the CLI cannot write is a mistake in the command line and so gives status
        // 2, as does a recording without a target.
        const CliProcess::Result bad = cli({"stream", "--frames", "1", "--snapshot", sources.str() + "/x.gif"});
        EXPECT_EQ(bad.status, 2);
        EXPECT_NE(bad.err.find("--snapshot saves a .png or a .jpg"), std::string::npos) << bad.err;
        const CliProcess::Result terminalless = cli({"record"});
        EXPECT_EQ(terminalless.status, 2);
        EXPECT_NE(terminalless.err.find("record needs --output"), std::string::npos) << terminalless.err;
    }
}

TEST_F(DevicectlTest, StreamSettingsSayWhatTheCameraDelivers)
{
    const ovtest::CameraHandle camera = addCamera();  // MJPEG 1920x1080, 1280x720, 640x480 at 30 fps first
    startDaemon();

    // A size the camera does not list: the daemon streams another, and says which.
    const CliProcess::Result fallback = cli({"--json", "stream", "--size", "800x600", "--frames", "3"});
    ASSERT_EQ(fallback.status, 0) << fallback.err;
    EXPECT_NE(fallback.err.find("warning: the camera does not offer 800x600 MJPEG"), std::string::npos) << fallback.err;
    EXPECT_NE(fallback.err.find("warning: streaming 1920x1080 instead of 800x600"), std::string::npos) << fallback.err;
    EXPECT_EQ(parseJson(fallback.out).value("width", 0), 1920) << fallback.out;

    // Read after the fallback stream, which did start the camera, so any increase seen below comes
    // from a setting that should have been refused.
    const uint32_t starts = vcam().stats(camera.name).streamStarts;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The two format cases differ in kind: "yuyv" is a name the CLI knows but cannot have
    // delivered, status 1, while "h264" is not accepted as a format name at all, status 2.
    const Case refused[] = {
        {{"stream", "--size", "800x600", "--strict", "--frames", "3"}, 1, "the camera does not offer 800x600 MJPEG"},
        {{"record", "--output", "-", "--size", "800x600", "--strict"}, 1, "does not offer 800x600"},
        {{"stream", "--size", "1280x720", "--fps", "15", "--frames", "3"},
         1,
         "the camera streams 1280x720 MJPEG at 30 fps"},
        {{"stream", "--format", "yuyv", "--frames", "3"}, 1, "the daemon delivers the camera's MJPEG format only"},
        {{"stream", "--format", "h264"}, 2, "--format takes a format name"},
    };
    for (const Case& c : refused) {
        const CliProcess::Result r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args[2] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << " " << c.args[2] << ": " << r.err;
    }
    EXPECT_EQ(vcam().stats(camera.name).streamStarts, starts) << "a refused setting started the camera";

    // What the camera does offer streams without a word.
    const CliProcess::Result listed = cli(
        {"--json", "stream", "--size", "1280x720", "--fps", "30", "--format", "MJPEG", "--frames", "3", "--strict"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err.find("warning"), std::string::npos) << listed.err;
    EXPECT_EQ(parseJson(listed.out).value("width", 0), 1280) << listed.out;
}

TEST_F(DevicectlTest, VersionNamesTheDaemonsWhenItAnswersAndEventLinesCarryTheirTime)
{
    // Unlike the `version` subcommand, which fails without a daemon, the option succeeds and
    // prints the client's own version with the reason why the daemon's is absent.
    const CliProcess::Result alone = cli({"--version"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_NE(alone.out.find("orvel-devicectl 1.1.0.2\n"), std::string::npos) << alone.out;
    EXPECT_NE(alone.out.find("daemon          not answering: the daemon is not running"), std::string::npos)
        << alone.out;

    const ovtest::CameraHandle camera = addCamera();
    startDaemon();
    const json both = parseJson(cli({"--json", "--version"}).out);
    EXPECT_EQ(both.value("client", ""), "1.1.0.2");
    EXPECT_EQ(both.value("daemon", ""), "1.1.0.2");

    std::unique_ptr<CliProcess> button = cliInBackground({"button", "--count", "1", "--seconds", "30"});
    // Pressing before the client is watching could lose the event, so the announcement at the
    // start of a line is awaited first.
    ASSERT_TRUE(
        button->waitForLine([](const std::string& line) { return line.rfind("watching the button of", 0) == 0; }, 20s));
    vcam().pressButton(camera.name);
    const std::optional<std::string> pressed = button->waitForLine(
        [](const std::string& line) { return line.find("button pressed") != std::string::npos; }, 20s);
    // Released before the check on `pressed`, so the button does not stay down when that check
    // ends the test.
    vcam().releaseButton(camera.name);
    ASSERT_TRUE(pressed);
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  button pressed on 04fc:5a01:VCAM0001$)");
    EXPECT_TRUE(std::regex_match(*pressed, stamped)) << *pressed;
    EXPECT_EQ(button->finish(20s).status, 0);

    std::unique_ptr<CliProcess> watch = cliInBackground({"--json", "watch", "--seconds", "20"});
    // Takes whatever line comes first, so the check below also proves that nothing is printed
    // ahead of "watching".
    const std::optional<std::string> first = watch->waitForLine([](const std::string&) { return true; }, 20s);
    ASSERT_TRUE(first);
    const json watching = parseJson(*first);
    EXPECT_EQ(watching.value("event", ""), "watching") << *first;
    const std::regex iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");
    EXPECT_TRUE(std::regex_match(watching.value("time", ""), iso)) << *first;
    // Taking the camera away is a hotplug event too; it shows that later events carry the same
    // form of time stamp, with the offset from UTC, as the first line.
    vcam().remove(camera.name);
    const std::optional<std::string> removed = watch->waitForLine(
        [](const std::string& line) { return parseJson(line).value("event", "") == "hotplug"; }, 20s);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(std::regex_match(parseJson(*removed).value("time", ""), iso)) << *removed;
    watch->signal(SIGINT);
    EXPECT_EQ(watch->finish(20s).status, 0);
}

// The completion script the build made, run by bash as it completes a line.
std::vector<std::string> complete(const std::string& script, const std::vector<std::string>& line)
{
    // Each word is put in single quotes, so spaces and an empty last word survive, but a word must
    // not contain a single quote itself. The line {cli, "st"} makes COMP_WORDS hold two words and
    // COMP_CWORD 1, the index of the word being completed.
    std::string words;
    for (const std::string& w : line) {
        words += " '" + w + "'";
    }
    const CliProcess::Result r = CliProcess::run({"/bin/bash", "-c",
                                                  "source '" + script + "'; COMP_WORDS=(" + words +
                                                      "); COMP_CWORD=" + std::to_string(line.size() - 1) +
                                                      "; _orvel_devicectl; printf '%s\\n' \"${COMPREPLY[@]}\""});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string w; std::getline(in, w);) {
        // With no completions printf still prints one empty line; skipping it gives an empty list
        // rather than one empty word.
        if (!w.empty()) {
            out.push_back(w);
        }
    }
    // Sorted so that the tests can compare with a fixed list whatever order the script offers.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(DevicectlTest, BashCompletesSubcommandsOptionsDevicesAndControlNames)
{
    addCamera();
    startDaemon();
    const std::string script = OV_DEVICECTL_COMPLETION;
    using Words = std::vector<std::string>;
    EXPECT_EQ(complete(script, {cli_, "st"}), (Words{"still", "stream"}));
    EXPECT_EQ(complete(script, {cli_, "record", "--ou"}), (Words{"--output"}));
    // The empty last word asks for everything that fits there. Device ids and control names depend
    // on the attached camera, so the camera and the daemon have to be up before any completion is
    // asked for.
    EXPECT_EQ(complete(script, {cli_, "stream", ""}), (Words{kDeviceId}));
    EXPECT_EQ(complete(script, {cli_, "ctrl", "l"}), (Words{"list"}));
    EXPECT_EQ(complete(script, {cli_, "ctrl", "get", "bri"}), (Words{"brightness"}));
    // For `set` a name is completed with its equals sign, ready for the value, while `get` above
    // offers the bare name. The shared beginning must offer both controls and not stop at the
    // shorter one.
    EXPECT_EQ(complete(script, {cli_, "ctrl", "set", kDeviceId, "white_balance_t"}),
              (Words{"white_balance_temperature=", "white_balance_temperature_auto="}));
}

}  // namespace
