// What a client of one account can make the daemon (root) do to the files and
// shared objects of others, over the bus with the real front and an emulated
// camera: the stream's channel belongs to the streaming account alone, still
// images land only where that account could have written them itself, and a
// client the admission refused gets its error and nothing else.

#include <fcntl.h>
#include <grp.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bus_camera_test.h"
#include "support/log_capture.h"
#include "support/still_name_planter.h"

namespace {

using namespace bus_camera_test;
namespace fs = std::filesystem;

// Each test plugs in an emulated camera and drives client processes of different accounts with
// text commands, matching the reply lines against expected ones. It then checks the result from
// outside the client: owners, modes and contents on disk, and failure lines in the captured
// service log. The helpers read a reply line or a path, and one forks a child that tries the
// stream's channel under a chosen account. A session has to be opened and started before its
// channel or a still can be examined, and it is stopped and closed at the end.
constexpr uid_t kClientUid = 65534;  // nobody: the client of these tests
constexpr uid_t kOtherUid = 1;  // another account

// The channel names of a "reply StartStreaming true ..." line.
std::vector<std::string> channelNames(const std::string& reply)
{
    std::vector<std::string> names;
    // Each round takes the text between two quotes and resumes after the closing one, so a closing
    // quote is not read as the next opening one: "a" "b" "c" gives a, b and c.
    for (std::size_t at = reply.find('"'); at != std::string::npos; at = reply.find('"', at)) {
        const std::size_t end = reply.find('"', at + 1);
        names.push_back(reply.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return names;
}

// Opens the segment and the two semaphores in a child process of account
// `uid`; the errno of each attempt, 0 for success.
std::vector<int> openChannelAs(uid_t uid, const std::vector<std::string>& names)
{
    // The pipe carries three full errno values back, which the child's exit status could not hold.
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    // The change of account happens in a child because it cannot be undone; the test process
    // itself has to stay root for the later steps.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // -1 stands for "not tried". If dropping the privileges fails, the values stay so and
        // match neither success nor an errno.
        int results[3] = {-1, -1, -1};
        // The order matters: groups and gid go first, since a process that has given up uid 0 may
        // no longer change them. Setting the real, effective and saved ids together leaves no way
        // back to root.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
            // The reply holds the names without the leading slash that POSIX names start with.
            // Without O_CREAT a wrong name fails with ENOENT instead of making a new segment.
            const int shm = ::shm_open(("/" + names[0]).c_str(), O_RDWR, 0);
            results[0] = shm >= 0 ? 0 : errno;
            for (int i = 1; i < 3; ++i) {
                sem_t* sem = ::sem_open(("/" + names[static_cast<std::size_t>(i)]).c_str(), 0);
                results[i] = sem != SEM_FAILED ? 0 : errno;
            }
        }
        // The write is far below PIPE_BUF, so it arrives in one piece. _exit then ends the child
        // without running the exit handlers and the rest of the test run it inherited.
        const ssize_t written = ::write(fds[1], results, sizeof results);
        ::_exit(written == sizeof results ? 0 : 1);
    }
    ::close(fds[1]);
    int results[3] = {-1, -1, -1};
    // The parent's own write end is closed by now, so a child that dies without writing gives end
    // of file here instead of a read that never returns.
    const ssize_t got = child > 0 ? ::read(fds[0], results, sizeof results) : -1;
    ::close(fds[0]);
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    // An empty result differs from any list of three values, so a failed pipe, fork or read fails
    // the caller's comparison.
    if (got != sizeof results) {
        return {};
    }
    return {results[0], results[1], results[2]};
}

// Who owns a path and its permission bits. The default uid of -1 belongs to no account, so a path
// that cannot be examined fails an owner check.
struct Owner {
    uid_t uid = static_cast<uid_t>(-1);
    mode_t mode = 0;
};

Owner ownerOf(const std::string& path)
{
    struct stat info { };
    // lstat describes the entry itself: for a symbolic link it gives the link's owner, not that of
    // its target.
    if (::lstat(path.c_str(), &info) != 0) {
        return {};
    }
    // The mask removes the file type bits, so the mode of a regular file can be compared with 0600
    // directly.
    return {info.st_uid, info.st_mode & 07777};
}

std::string contentOf(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, which a comparison with known content
    // reports as a difference.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens the default camera for `c` and starts a decoded 640x480 stream: the
// reply's channel names, none when either failed.
std::vector<std::string> openAndStream(ChildProcess& c)
{
    const std::optional<std::string> opened = c.ask(kOpen, 20s);
    EXPECT_EQ(opened, kOpened);
    const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
    if (!started || started->rfind("reply StartStreaming true ", 0) != 0) {
        ADD_FAILURE() << "the stream did not start: " << started.value_or("(no reply)");
        return {};
    }
    return channelNames(*started);
}

class BusFrontSecurityTest : public BusCameraTest {
protected:
    // Before the daemon: its device service takes the default logger when made.
    test_support::LogCapture serviceLog;
};

TEST_F(BusFrontSecurityTest, TheStreamChannelBelongsToTheStreamingAccountAlone)
{
    addCamera();
    ChildProcess& c = client(kClientUid);
    const std::vector<std::string> names = openAndStream(c);
    ASSERT_EQ(names.size(), 3u);

    const std::vector<std::string> paths = {"/dev/shm/" + names[0], "/dev/shm/sem." + names[1],
                                            "/dev/shm/sem." + names[2]};
    for (const std::string& path : paths) {
        const Owner owner = ownerOf(path);
        EXPECT_EQ(owner.uid, kClientUid) << path;
        EXPECT_EQ(owner.mode, 0600u) << path;
    }
    EXPECT_EQ(openChannelAs(kOtherUid, names), (std::vector<int>{EACCES, EACCES, EACCES}));
    EXPECT_EQ(openChannelAs(kClientUid, names), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(c.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(c.ask("call CloseDevice @", 10s), "sent CloseDevice");
}

// Removes what a test made when it ends, however it ends.
struct RemovedAtEnd {
    std::vector<std::string> paths;
    ~RemovedAtEnd()
    {
        for (const std::string& path : paths) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

// How many quoted texts a line of the client holds.
std::size_t quotedCount(const std::string& line)
{
    // Two quotes make one text, so a line with four quotes holds two. This counts right as long as
    // the texts contain no quotes themselves.
    return static_cast<std::size_t>(std::count(line.begin(), line.end(), '"')) / 2;
}

// The name a still saved under the next free name would have had: "-N" taken
// out before "_original.jpg".
std::string usualName(const std::string& path)
{
    const std::string ending = "_original.jpg";
    const std::size_t dash = path.rfind('-');
    if (dash == std::string::npos || path.size() < ending.size() ||
        path.compare(path.size() - ending.size(), ending.size(), ending) != 0) {
        return path;
    }
    return path.substr(0, dash) + ending;
}

TEST_F(BusFrontSecurityTest, StillsLandOnlyWhereTheClientCouldHaveWrittenThemItself)
{
    // A tree like a system's: root's own directory with a file, the client's
    // directory, another account's home, a directory anyone may write in
    // (like /tmp), and links between them.
    char pattern[] = "/tmp/ov-still-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const RemovedAtEnd removedAtEnd{{root}};
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const std::string rootOnly = root + "/root-only";
    const std::string victim = rootOnly + "/victim";
    const std::string own = root + "/own";
    const std::string home = root + "/home-of-1";
    const std::string shared = root + "/shared";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0755), 0);
    {
        std::ofstream(victim) << "root's";
    }
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    for (const auto& [dir, uid, mode] : {std::tuple{own, kClientUid, 0755}, std::tuple{home, kOtherUid, 0700}}) {
        ASSERT_EQ(::mkdir(dir.c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string linkToRootOnly = root + "/link-to-root-only";
    const std::string linkToOwn = root + "/link-to-own";
    ASSERT_EQ(::symlink(rootOnly.c_str(), linkToRootOnly.c_str()), 0);
    ASSERT_EQ(::symlink(own.c_str(), linkToOwn.c_str()), 0);
    // Directories in which every name a still may get is already taken: by a
    // link to root's file, by a FIFO, or (in the directory anyone may write)
    // by another account's file that anyone may write, there to read the
    // picture. The still goes to the next free name; what was planted stays
    // as it was.
    const std::string plantedSymlinks = own + "/symlinks";
    const std::string plantedHardLinks = own + "/hard-links";
    const std::string plantedFifos = own + "/fifos";

    enum class Plant { None, Symlinks, HardLinks, Fifos, OthersFiles };
    struct Case {
        const char* what;
        std::string savePath;
        Plant plant;
        std::string savedIn;  // empty: the save is refused
    };
    const std::vector<Case> cases = {
        {"a symbolic link to root's file at the still's name", plantedSymlinks, Plant::Symlinks, plantedSymlinks},
        {"a hard link to root's file at the still's name", plantedHardLinks, Plant::HardLinks, plantedHardLinks},
        {"a FIFO nobody reads at the still's name", plantedFifos, Plant::Fifos, plantedFifos},
        {"another account's file at the still's name in a shared directory", shared, Plant::OthersFiles, shared},
        {"the client's own directory", own, Plant::None, own},
        {"a directory the client cannot write", rootOnly, Plant::None, ""},
        {"'..' out of the client's directory", own + "/../root-only", Plant::None, ""},
        {"'..' back into the client's directory", own + "/../own", Plant::None, own},
        {"a link to a directory the client cannot write", linkToRootOnly, Plant::None, ""},
        {"a link to the client's directory", linkToOwn, Plant::None, own},
        {"another account's home", home, Plant::None, ""},
        {"a new directory in another account's home", home + "/Pictures", Plant::None, ""},
    };
    // Stills are numbered per session: the next one has the number of those
    // handled so far (a still the camera sends again may take one more).
    constexpr int kPlantedSequences = 2;

    const ovtest::CameraHandle camera = addCamera();
    ChildProcess& c = client(kClientUid);
    ASSERT_EQ(c.ask(kOpen, 20s), kOpened);
    ASSERT_EQ(c.ask("call SetStillImageInStream @ 640 480 " + own + " false", 10s), "sent SetStillImageInStream");
    const std::optional<std::string> started = c.ask("call StartStreaming @ 640 480 30 7", 20s);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->rfind("reply StartStreaming true ", 0), 0u) << *started;
    ASSERT_EQ(c.ask("read", 5s), "reading");

    std::set<std::string> planted;
    std::set<std::string> otherAccountsFiles;
    nlink_t hardLinks = 0;
    std::size_t announced = 0;
    const std::string anyFailure = "[stillNotifyThread] Failed to save still image: ";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::unique_ptr<test_support::StillNamePlanter> planter;
        if (test.plant != Plant::None) {
            if (test.plant != Plant::OthersFiles) {
                ASSERT_EQ(::mkdir(test.savePath.c_str(), 0755), 0);
                ASSERT_EQ(::chown(test.savePath.c_str(), kClientUid, kClientUid), 0);
            }
            const int next = static_cast<int>(announced + serviceLog.count(anyFailure));
            std::vector<int> sequences;
            for (int sequence = next; sequence < next + kPlantedSequences; ++sequence) {
                sequences.push_back(sequence);
            }
            const Plant plant = test.plant;
            const std::string directory = test.savePath;
            const auto namesAt = [directory, sequences](const std::string& stamp) {
                std::vector<std::string> names;
                for (const int sequence : sequences) {
                    names.push_back(directory + "/base_" + stamp + "_" + std::to_string(sequence) + "_original.jpg");
                }
                return names;
            };
            planter = std::make_unique<test_support::StillNamePlanter>(namesAt, [&, plant](const std::string& name) {
                switch (plant) {
                case Plant::Symlinks:
                    return ::symlink(victim.c_str(), name.c_str()) == 0;
                case Plant::HardLinks:
                    return ::link(victim.c_str(), name.c_str()) == 0;
                case Plant::Fifos:
                    return ::mkfifo(name.c_str(), 0600) == 0 && ::chown(name.c_str(), kClientUid, kClientUid) == 0;
                default: {
                    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                    const bool made = fd >= 0 && ::fchown(fd, kOtherUid, kOtherUid) == 0 && ::fchmod(fd, 0666) == 0;
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    return made;
                }
                }
            });
        }
        c.writeLine("call SetStillImageInStream @ 640 480 " + test.savePath + " false");
        ASSERT_EQ(c.readLine(10s), "sent SetStillImageInStream");
        const std::string failure = "[stillNotifyThread] Failed to save still image: " + test.savePath + "/base_";
        const std::size_t failuresBefore = serviceLog.count(failure);
        // A still frame the camera sends while the previous frame is still
        // being handled is lost: ask again until the daemon says it handled
        // one (announced it, or logged that it could not save it).
        bool handled = false;
        for (int attempt = 0; attempt < 3 && !handled; ++attempt) {
            vcam().requestStill(camera.name);
            handled = ovtest::waitUntil(
                [&] {
                    if (serviceLog.count(failure) > failuresBefore) {
                        return true;
                    }
                    const std::optional<std::string> stills =
                        c.ask("stills " + std::to_string(announced + 1) + " 0", 5s);
                    return stills && quotedCount(*stills) > announced;
                },
                4s, 100ms);
        }
        if (planter) {
            planter->stop();
            ASSERT_FALSE(planter->failed());
            planted.insert(planter->planted().begin(), planter->planted().end());
            hardLinks += test.plant == Plant::HardLinks ? static_cast<nlink_t>(planter->planted().size()) : 0;
            if (test.plant == Plant::OthersFiles) {
                otherAccountsFiles.insert(planter->planted().begin(), planter->planted().end());
            }
        }
        ASSERT_TRUE(handled) << "no still was saved or refused";
        const std::optional<std::string> stills = c.ask("stills 0 0", 5s);
        ASSERT_TRUE(stills);
        const std::size_t nowAnnounced = quotedCount(*stills);
        if (test.savedIn.empty()) {
            EXPECT_EQ(nowAnnounced, announced) << *stills;
            EXPECT_GT(serviceLog.count(failure), failuresBefore);
        } else {
            ASSERT_EQ(nowAnnounced, announced + 1) << *stills;
            const std::string path = stills->substr(stills->rfind(' ') + 1, stills->size() - stills->rfind(' ') - 2);
            EXPECT_EQ(path.rfind(test.savePath + "/base_", 0), 0u) << path;
            EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular) << path;
            const std::string real = fs::canonical(path).string();
            EXPECT_EQ(real.rfind(test.savedIn + "/", 0), 0u) << real;
            EXPECT_EQ(ownerOf(real).uid, kClientUid) << real;
            EXPECT_EQ(planted.count(path), 0u) << path;
            if (planter) {
                // The name it would have had was taken when it came.
                EXPECT_EQ(planted.count(usualName(path)), 1u) << path;
            }
        }
        announced = nowAnnounced;
        EXPECT_EQ(contentOf(victim), "root's");
    }
    EXPECT_EQ(c.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(c.ask("call CloseDevice @", 10s), "sent CloseDevice");

    // Whatever the daemon made is the client's and lies in the client's own
    // directory or the shared one; root's file is as it was, with no other
    // name, and another account's files are as it left them: empty.
    struct stat victimInfo { };
    ASSERT_EQ(::stat(victim.c_str(), &victimInfo), 0);
    EXPECT_EQ(victimInfo.st_nlink, 1 + hardLinks);
    EXPECT_EQ(contentOf(victim), "root's");
    for (const std::string& file : otherAccountsFiles) {
        EXPECT_EQ(ownerOf(file).uid, kOtherUid) << file;
        EXPECT_TRUE(contentOf(file).empty()) << file;
    }
    std::size_t made = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        if (planted.count(path) != 0 || path == victim || entry.is_symlink() || entry.is_directory()) {
            continue;
        }
        ++made;
        EXPECT_TRUE(path.rfind(own + "/", 0) == 0 || path.rfind(shared + "/base_", 0) == 0) << path;
        EXPECT_NE(path.find("/base_"), std::string::npos) << path;
        EXPECT_EQ(ownerOf(path).uid, kClientUid) << path;
    }
    EXPECT_EQ(made, 7u);
    EXPECT_TRUE(fs::is_empty(home));
}

// The counts of a "signals MS" line: frames, hot-plug, stills, buttons.
std::string noticeCounts(ChildProcess& c)
{
    return c.ask("signals 0", 5s).value_or("(nothing)");
}

TEST_F(BusFrontSecurityTest, AnotherAccountsCallsNeverTakeTheOwnersNotices)
{
    const ovtest::CameraHandle camera = addCamera();
    ChildProcess& owner = client(kClientUid);
    ChildProcess& stranger = client(kOtherUid);
    ASSERT_EQ(owner.ask(kOpen, 20s), kOpened);
    ASSERT_EQ(owner.ask("call StartStreaming @ 640 480 30 7", 20s)->rfind("reply StartStreaming true ", 0), 0u);
    ASSERT_EQ(owner.ask("read", 5s), "reading");
    ASSERT_EQ(owner.ask("call SetHardDetect @ true", 10s), "reply SetHardDetect true");
    ASSERT_GE(std::stoi(field(*owner.ask("frames 3 10000", 15s), "got=")), 3);

    // What another account may try to become the daemon's one receiver:
    // calls for a device nobody opened, and for the owner's in another
    // spelling.
    const std::string upper = "04FC:5A01:VCAM0001";
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"call SetHardDetect x false", "reply SetHardDetect false"},
        {"call RequestRawCapture 04fc:0000", "sent RequestRawCapture"},
        {"call StartStreaming 04fc:5a01:OTHER 640 480 30 7", "reply StartStreaming false \"\" \"\" \"\""},
        {"call SetHardDetect " + upper + " false", "reply SetHardDetect false"},
        {"call RequestRawCapture " + upper, "sent RequestRawCapture"},
        {"call StartStreaming " + upper + " 640 480 30 7", "reply StartStreaming false \"\" \"\" \"\""},
    };
    for (const auto& [call, reply] : calls) {
        EXPECT_EQ(stranger.ask(call, 10s), reply) << call;
        // The owner's frame notices go on.
        const int before = std::stoi(field(owner.ask("frames 0 0", 5s).value_or(" got=0"), "got="));
        const std::optional<std::string> more = owner.ask("frames +3 10000", 15s);
        ASSERT_TRUE(more) << call;
        EXPECT_GE(std::stoi(field(*more, "got=")), before + 3) << call << ": " << *more;
        EXPECT_EQ(field(*more, "in-order="), "1") << call << ": " << *more;
    }
    EXPECT_TRUE(logged("[XPCService] Refusing setHardDetect for a device another user opened: " + kDeviceId, 1s));

    // The owner's button press reaches the owner alone.
    vcam().pressButton(camera.name);
    const bool pressed = ovtest::waitUntil([&] { return field(noticeCounts(owner), "buttons=") != "0"; }, 10s, 50ms);
    vcam().releaseButton(camera.name);
    EXPECT_TRUE(pressed);
    EXPECT_EQ(stranger.ask("signals 300", 5s), "signals frames=0 hotplug=0 stills=0 buttons=0");
    EXPECT_EQ(owner.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(owner.ask("call CloseDevice @", 10s), "sent CloseDevice");
}

TEST_F(BusFrontSecurityTest, OnlyTheMakersCamerasOpen)
{
    // The machine's own webcam, listed before the maker's camera.
    addCamera();
    ovtest::CameraSpec webcam;
    webcam.vendorId = 0x046D;
    webcam.productId = 0x0825;
    webcam.serial = "WEBCAM";
    addCamera(webcam, "webcam");
    ChildProcess& c = client(kClientUid);
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"call OpenDevice 1133 2085 WEBCAM", "reply OpenDevice \"\""},  // 0x046d:0x0825
        {"call OpenDevice 1133 0 ''", "reply OpenDevice \"\""},
        {"call StartStreaming 046d:0825:WEBCAM 640 480 30 7", "reply StartStreaming false \"\" \"\" \"\""},
        {"call GetDeviceControl 046d:0825:WEBCAM 1 2 2 0x81", "reply GetDeviceControl false 0x"},
        {"call QueryDeviceLease", "reply QueryDeviceLease \"{}\""},
        // Any vendor: the maker's camera, whatever the system lists first.
        {"call OpenDevice 0 0 ''", "reply OpenDevice \"0000:0000\""},
        {"call StartStreaming @ 640 480 30 7", "reply StartStreaming true *"},
        {"call StopStreaming @", "reply StopStreaming"},
        {"call QueryDeviceLease",
         "reply QueryDeviceLease \"{\\\"deviceKey\\\":\\\"0:0:\\\",\\\"transport\\\":\\\"xpc-libuvc\\\","
         "\\\"state\\\":\\\"opened\\\"}\""},
        {"call CloseDevice @", "sent CloseDevice"},
    };
    for (const auto& [call, reply] : steps) {
        const std::optional<std::string> got = c.ask(call, 20s);
        ASSERT_TRUE(got) << call;
        if (!reply.empty() && reply.back() == '*') {
            EXPECT_EQ(got->rfind(reply.substr(0, reply.size() - 1), 0), 0u) << call << " -> " << *got;
        } else {
            EXPECT_EQ(*got, reply) << call;
        }
    }
    EXPECT_EQ(serviceLog.count("[openDevice] Refusing vid=0x046d"), 2u);
    // The camera that streamed was the maker's.
    EXPECT_EQ(serviceLog.count("[startStreaming] Device descriptor: vid=0x04fc, pid=0x5a01, serial=VCAM0001"), 1u);
}

TEST_F(BusFrontSecurityTest, ChannelNamesAnotherAccountHoldsGiveTheStreamFreshNames)
{
    addCamera();
    // Anyone may make names in /dev/shm: another account holds the stream's
    // predictable ones, in a form the daemon can neither use nor remove.
    const std::vector<std::string> taken = {"/dev/shm/cap_shm_04fc_5a01_VCAM0001",
                                            "/dev/shm/sem.cap_sn_04fc_5a01_VCAM0001",
                                            "/dev/shm/sem.cap_se_04fc_5a01_VCAM0001"};
    for (const std::string& name : taken) {
        ASSERT_EQ(::mkdir(name.c_str(), 0755), 0) << name;
        ASSERT_EQ(::chown(name.c_str(), kOtherUid, kOtherUid), 0) << name;
    }
    const RemovedAtEnd removedAtEnd{taken};

    ChildProcess& c = client(kClientUid);
    const std::vector<std::string> names = openAndStream(c);
    ASSERT_EQ(names.size(), 3u);
    const std::string prefixes[] = {"cap_shm_04fc_5a01_VCAM0001_", "cap_sn_04fc_5a01_VCAM0001_",
                                    "cap_se_04fc_5a01_VCAM0001_"};
    const std::string suffix = names[0].substr(std::min(names[0].size(), prefixes[0].size()));
    EXPECT_EQ(suffix.size(), 16u) << names[0];
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << names[0];
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(names[i], prefixes[i] + suffix);
    }
    // The client reads its frames there, and nobody else can open them.
    ASSERT_EQ(c.ask("read", 5s), "reading");
    const std::optional<std::string> read = c.ask("taken 3 10000", 15s);
    ASSERT_TRUE(read);
    EXPECT_GE(std::stoi(field(*read, "got=")), 3) << *read;
    EXPECT_EQ(openChannelAs(kOtherUid, names), (std::vector<int>{EACCES, EACCES, EACCES}));
    EXPECT_EQ(c.ask("unread", 5s), "unread");
    EXPECT_EQ(c.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(c.ask("call CloseDevice @", 10s), "sent CloseDevice");
    for (const std::string& name : taken) {
        EXPECT_TRUE(fs::is_directory(name)) << name;
    }
    EXPECT_FALSE(fs::exists("/dev/shm/" + names[0]));
}

TEST_F(BusFrontSecurityTest, ARefusedClientGetsItsErrorAndNothingElse)
{
    addCamera();
    const std::string refusedProgram = installed_->install(OV_CLIENT_UNNAMED, "unnamed");
    ChildProcess& refused = client(kClientUid, refusedProgram);
    ChildProcess& admitted = client(kOtherUid);
    // The admitted client takes the daemon's notices: hot-plug, and the
    // connection registered for the others.
    ASSERT_EQ(admitted.ask("call StartHotplugMonitor", 10s), "reply StartHotplugMonitor true");
    ASSERT_TRUE(admitted.ask("call SetHardDetect x false", 10s));

    const std::string notAuthorized = " com.orvel.DeviceHelper.Error.NotAuthorized \"";
    const std::vector<std::string> calls = {
        kOpen,
        "call AcquireDeviceLease 1276:23041:VCAM0001 xpc-libuvc",
        "call QueryDeviceLease",
        "call StartHotplugMonitor",
        "call SetHardDetect " + kDeviceId + " true",
        "call StartStreaming " + kDeviceId + " 640 480 30 7",
        "call ResetAllSessions",
        "call GetVersion",
    };
    // A refused connection hears its reason once: each call comes first on
    // a connection of its own.
    for (const std::string& call : calls) {
        const std::string method = call.substr(5, call.find(' ', 5) - 5);
        ChildProcess& caller = call == calls.front() ? refused : client(kClientUid, refusedProgram);
        const std::optional<std::string> reply = caller.ask(call, 10s);
        ASSERT_TRUE(reply) << call;
        EXPECT_EQ(reply->rfind("error " + method + notAuthorized, 0), 0u) << *reply;
    }
    // Nothing changed: the lease is free and the camera opens for another.
    EXPECT_EQ(admitted.ask("call QueryDeviceLease", 10s), "reply QueryDeviceLease \"{}\"");
    EXPECT_EQ(admitted.ask(kOpen, 20s), kOpened);
    EXPECT_EQ(admitted.ask("call StartStreaming @ 640 480 30 7", 20s)->rfind("reply StartStreaming true ", 0), 0u);
    ASSERT_EQ(admitted.ask("read", 5s), "reading");

    // The daemon's notices reach the admitted client only.
    ovtest::CameraSpec second;
    second.productId = 0x5A02;
    second.serial = "VCAM0002";
    const std::optional<std::string> before = admitted.ask("signals 0", 5s);
    ASSERT_TRUE(before);
    const int hotplugsBefore = std::stoi(field(*before, "hotplug="));
    addCamera(second, "second");
    const std::optional<std::string> hotplugs =
        admitted.ask("hotplug " + std::to_string(hotplugsBefore + 1) + " 10000", 15s);
    ASSERT_TRUE(hotplugs);
    EXPECT_EQ(hotplugs->substr(hotplugs->rfind(' ') + 1), "\"VCAM0002\"") << *hotplugs;
    const std::optional<std::string> admittedSignals = admitted.ask("frames 3 10000", 15s);
    ASSERT_TRUE(admittedSignals);
    EXPECT_GE(std::stoi(field(*admittedSignals, "got=")), 3) << *admittedSignals;
    EXPECT_EQ(refused.ask("signals 500", 5s), "signals frames=0 hotplug=0 stills=0 buttons=0");
    EXPECT_EQ(admitted.ask("call StopStreaming @", 10s), "reply StopStreaming");
    EXPECT_EQ(admitted.ask("call CloseDevice @", 10s), "sent CloseDevice");
}

}  // namespace
