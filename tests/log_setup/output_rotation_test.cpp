// The rotation of the files standard output and error are redirected to:
// OutputRotation on a descriptor of the test (names, order, what is kept, a
// rotation that fails and is tried again later), then the log set-up in a
// forked child, where the logger's console copy, the system log and plain
// writes to descriptors 1 and 2 fill them past 10 MiB.

#include "platform/output_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/process/device_daemon/log_setup.h"
#include "platform/system_log.h"

namespace {

namespace fs = std::filesystem;
using ov::platform::OutputRotation;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDirectory {
public:
    TempDirectory()
    {
        char pattern[] = "/tmp/ov_output_rotation_XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDirectory()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(OutputRotationNameTest, NumbersGoBeforeTheExtension)
{
    const struct {
        const char* path;
        std::size_t index;
        const char* expected;
    } kCases[] = {
        {"/var/log/orvel/device_helper_stderr.log", 0, "/var/log/orvel/device_helper_stderr.log"},
        {"/var/log/orvel/device_helper_stderr.log", 1, "/var/log/orvel/device_helper_stderr.1.log"},
        {"/var/log/orvel/device_helper_stdout.log", 3, "/var/log/orvel/device_helper_stdout.3.log"},
        {"logs/output", 2, "logs/output.2"},
        {"dir.d/output", 1, "dir.d/output.1"},
        {"logs/.hidden", 1, "logs/.hidden.1"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(OutputRotation::rotatedName(c.path, c.index), c.expected) << c.path << " " << c.index;
    }
}

class OutputRotationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(temp_.path().empty());
        fd_ = ::open(path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    fs::path path() const { return temp_.path() / "out.log"; }
    fs::path rotated(std::size_t index) const { return OutputRotation::rotatedName(path().string(), index); }

    // Writes record `n` (100 bytes, its number first) through the descriptor.
    void writeRecord(int n)
    {
        char record[101];
        std::snprintf(record, sizeof record, "%06d%093d\n", n, 0);
        ASSERT_EQ(::write(fd_, record, 100), 100);
    }

    TempDirectory temp_;
    int fd_ = -1;
};

TEST_F(OutputRotationTest, KeepsTheNewestFilesInOrderAndTheDescriptorOnTheFreshFile)
{
    OutputRotation rotation({{fd_, path().string()}}, 1000, 3);
    std::size_t rotations = 0;
    for (int n = 0; n < 100; ++n) {
        writeRecord(n);
        rotations += rotation.rotateIfNeeded();
    }
    // Each file is rotated once it holds 1000 bytes: ten records a file.
    EXPECT_EQ(rotations, 10u);
    EXPECT_FALSE(fs::exists(rotated(4)));
    std::string kept;
    for (std::size_t index = 3; index >= 1; --index) {
        ASSERT_TRUE(fs::exists(rotated(index))) << rotated(index);
        EXPECT_EQ(fs::file_size(rotated(index)), 1000u) << rotated(index);
        EXPECT_EQ((fs::status(rotated(index)).permissions() & fs::perms::mask), fs::perms(0644));
        kept += readFile(rotated(index));
    }
    EXPECT_EQ(fs::file_size(path()), 0u);
    EXPECT_EQ((fs::status(path()).permissions() & fs::perms::mask), fs::perms(0644));
    // The three rotated files hold records 70 to 99, in order.
    ASSERT_EQ(kept.size(), 3000u);
    for (int n = 70; n < 100; ++n) {
        EXPECT_EQ(std::stoi(kept.substr(static_cast<std::size_t>(n - 70) * 100, 6)), n);
    }
    // The descriptor writes to the fresh file, not to a renamed one.
    writeRecord(100);
    EXPECT_EQ(std::stoi(readFile(path()).substr(0, 6)), 100);
}

TEST_F(OutputRotationTest, AFailedRotationKeepsWritingAndIsTriedAgainATenthLater)
{
    OutputRotation rotation({{fd_, path().string()}}, 1000, 1);
    // A directory where the rotated file would go: the rename fails.
    fs::create_directories(rotated(1) / "in-the-way");
    for (int n = 0; n < 10; ++n) {
        writeRecord(n);
    }
    EXPECT_EQ(rotation.rotateIfNeeded(), 0u);
    EXPECT_EQ(fs::file_size(path()), 1000u);
    fs::remove_all(rotated(1));
    // Not again before the file has grown by a tenth of the limit...
    EXPECT_EQ(rotation.rotateIfNeeded(), 0u);
    writeRecord(10);
    EXPECT_EQ(rotation.rotateIfNeeded(), 1u);
    EXPECT_EQ(fs::file_size(rotated(1)), 1100u);
    EXPECT_EQ(fs::file_size(path()), 0u);
}

TEST_F(OutputRotationTest, NothingHappensToAnOutputThatIsNotAFile)
{
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    OutputRotation rotation({{devNull, "/dev/null"}}, 1, 3);
    ASSERT_EQ(::write(devNull, "xx", 2), 2);
    EXPECT_EQ(rotation.rotateIfNeeded(), 0u);
    ::close(devNull);
}

// --- the log set-up's outputs ----------------------------------------------------

// Runs `body` in a forked child; its exit status, -1 when it did not exit.
int runInChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        int status = 91;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The set of files `name` rotates into (the oldest first) and their text.
struct RotatedSet {
    std::vector<fs::path> files;
    std::string text;  // all of them, oldest first
};

RotatedSet rotatedSet(const fs::path& logDir, const std::string& name)
{
    RotatedSet set;
    const std::string base = (logDir / name).string();
    for (std::size_t index = device_daemon::kMainLogMaxFiles + 1; index-- > 0;) {
        const fs::path file = OutputRotation::rotatedName(base, index);
        if (fs::exists(file)) {
            set.files.push_back(file);
            set.text += readFile(file);
        }
    }
    return set;
}

struct FillCase {
    const char* name;
    void (*writeLine)(int n, const std::string& filler);  // one line of about 4 KiB on standard error
};

const FillCase kFillCases[] = {
    {"LoggerConsoleCopy", [](int n, const std::string& filler) { spdlog::info("[test] seq={:06d} {}", n, filler); }},
    {"SystemLog",
     [](int n, const std::string& filler) { ov::platform::systemLog("[XPCService] seq=%06d %s", n, filler.c_str()); }},
};

void PrintTo(const FillCase& c, std::ostream* os)
{
    *os << c.name;
}

class RedirectedOutputRotationTest : public ::testing::TestWithParam<FillCase> { };

TEST_P(RedirectedOutputRotationTest, StandardErrorRotatesLikeTheMainLogAndKeepsItsLastLines)
{
    TempDirectory temp;
    const fs::path logDir = temp.path() / "logs";
    // 40 MiB of lines of about 4 KiB: more than the four files hold.
    constexpr int kLines = 10'000;
    const int status = runInChild([&] {
        device_daemon::setupLogging(logDir.string());
        const std::string filler(4000, 'x');
        for (int n = 0; n < kLines; ++n) {
            GetParam().writeLine(n, filler);
        }
        // What a crash handler writes last, with write(2), goes into the
        // current file.
        const char last[] = "last words before the crash\n";
        return ::write(STDERR_FILENO, last, sizeof last - 1) == static_cast<ssize_t>(sizeof last - 1) ? 0 : 10;
    });
    ASSERT_EQ(status, 0);

    const RotatedSet set = rotatedSet(logDir, device_daemon::kStderrLogFileName);
    ASSERT_EQ(set.files.size(), device_daemon::kMainLogMaxFiles + 1);
    EXPECT_FALSE(fs::exists(logDir / "device_helper_stderr.4.log"));
    for (const fs::path& file : set.files) {
        // Checked after each line: a file passes the limit by one line at most.
        EXPECT_LE(fs::file_size(file), device_daemon::kMainLogMaxBytes + 4200) << file;
        EXPECT_EQ((fs::status(file).permissions() & fs::perms::mask), fs::perms(0644)) << file;
        if (file != set.files.back()) {
            EXPECT_GE(fs::file_size(file), device_daemon::kMainLogMaxBytes) << file;
        }
    }
    const std::string current = readFile(set.files.back());
    EXPECT_TRUE(current.ends_with("last words before the crash\n")) << current.substr(0, 200);
    // The lines kept run in order up to the last one, without a gap.
    int previous = -1;
    for (std::size_t at = set.text.find("seq="); at != std::string::npos; at = set.text.find("seq=", at + 1)) {
        const int n = std::stoi(set.text.substr(at + 4, 6));
        ASSERT_TRUE(previous < 0 || n == previous + 1) << previous << " then " << n;
        previous = n;
    }
    EXPECT_EQ(previous, kLines - 1);
}

INSTANTIATE_TEST_SUITE_P(Writers, RedirectedOutputRotationTest, ::testing::ValuesIn(kFillCases),
                         [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

TEST(RedirectedStandardOutputTest, RotatesAtTheNextLogLine)
{
    TempDirectory temp;
    const fs::path logDir = temp.path() / "logs";
    const int status = runInChild([&] {
        device_daemon::setupLogging(logDir.string());
        const std::string block(1 << 20, 'o');
        for (int i = 0; i < 11; ++i) {
            if (::write(STDOUT_FILENO, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                return 10;
            }
        }
        spdlog::info("[test] a line after 11 MiB of standard output");
        return std::printf("fresh\n") == 6 ? 0 : 11;
    });
    ASSERT_EQ(status, 0);
    const RotatedSet set = rotatedSet(logDir, device_daemon::kStdoutLogFileName);
    ASSERT_EQ(set.files.size(), 2u);
    EXPECT_GE(fs::file_size(set.files[0]), 11u << 20);
    EXPECT_EQ(readFile(set.files[1]), "fresh\n");
}

}  // namespace
