// The crash marker's rules, each case a requested dump in the crasher (a real
// dump, a real marker file): where the marker goes for a given dump
// directory, what its process line says for a given prefix, what a record too
// long for its buffer keeps, and that a marker that cannot be written leaves
// the dump and the callback alone.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_test_support.h"
#include "framework/crash/crash_marker.h"

namespace crash_test {
namespace {

struct MarkerCase {
    const char* name;
    const char* prefix;
    // Relative to the test's directory, which is also the crasher's working
    // directory; "@" stands for the test directory's absolute path.
    const char* dumpDirectory;
    const char* marker;  // where the marker must appear, relative to the test directory
    const char* process;  // the process line
};

const MarkerCase kMarkerCases[] = {
    {"DaemonPrefix", "device_daemon_", "@/logs/crash_dumps", "logs/.crash_marker", "device_daemon"},
    {"NameWithThreeUnderscores", "camera_worker___", "@/logs/crash_dumps", "logs/.crash_marker", "camera_worker"},
    {"EmptyPrefix", "", "@/logs/crash_dumps", "logs/.crash_marker", "main"},
    {"UnderscoresOnly", "___", "@/logs/crash_dumps", "logs/.crash_marker", "main"},
    // The marker still goes to the parent, and the dump path gets no third slash.
    {"TwoTrailingSlashes", "device_daemon_", "@/logs/crash_dumps//", "logs/.crash_marker", "device_daemon"},
    // No slash at all: the parent is the current directory.
    {"BareRelativeName", "device_daemon_", "crash_dumps", ".crash_marker", "device_daemon"},
    {"RelativePath", "device_daemon_", "logs/crash_dumps", "logs/.crash_marker", "device_daemon"},
};

void PrintTo(const MarkerCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string expand(const std::string& text, const fs::path& base)
{
    return !text.empty() && text[0] == '@' ? base.string() + text.substr(1) : text;
}

ChildResult requestDump(const fs::path& workingDirectory, const std::string& dumpDirectory, const std::string& prefix)
{
    ChildOptions options;
    options.args = {crasherPath(), "--dump-dir", dumpDirectory, "--prefix", prefix, "request"};
    options.workingDirectory = workingDirectory;
    return runProgram(options);
}

class CrashMarkerTest : public ::testing::TestWithParam<MarkerCase> {
protected:
    TempDir temp_;
};

TEST_P(CrashMarkerTest, SixLinesNextToTheDumpDirectory)
{
    const MarkerCase& c = GetParam();
    const std::string dumpDirectory = expand(c.dumpDirectory, temp_.path());
    const ChildResult result = requestDump(temp_.path(), dumpDirectory, c.prefix);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err;
    ASSERT_NE(result.out.find("WriteMinidump=1"), std::string::npos) << result.out;

    const fs::path marker = temp_.path() / c.marker;
    ASSERT_TRUE(fs::is_regular_file(marker)) << marker << "\n" << result.out;
    EXPECT_EQ(modeOf(marker), 0644);
    const auto fields = markerFields(marker);
    ASSERT_EQ(fields.size(), 6u) << readFile(marker);
    EXPECT_EQ(fields[1], std::make_pair(std::string("process"), std::string(c.process)));
    EXPECT_EQ(fields[2].second, std::to_string(result.pid));
    const std::string id = fields[4].second;
    const std::string separator = dumpDirectory.back() == '/' ? "" : "/";
    EXPECT_EQ(fields[3], std::make_pair(std::string("dump_path"), dumpDirectory + separator + id + ".dmp"));
    EXPECT_TRUE(fs::is_regular_file(temp_.path() / fields[3].second)) << fields[3].second;
    EXPECT_EQ(fields[5].second, "1");
    EXPECT_NE(result.out.find("Minidump file: " + fields[3].second + "\n"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Rules, CrashMarkerTest, ::testing::ValuesIn(kMarkerCases),
                         [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// A record longer than the 2048-byte buffer keeps its leading whole lines
// only: never half a path, never a line without its newline.
struct LongRecordCase {
    const char* name;
    std::size_t directoryLength;  // at least this many characters
    std::size_t prefixLength;  // a prefix of 'p's, 0 for "device_daemon_"
    std::vector<std::string> keys;  // the lines that remain
};

const LongRecordCase kLongRecordCases[] = {
    {"LongDumpDirectory", 2100, 0, {"crash_time", "process", "pid"}},
    {"LongPrefix", 200, 2100, {"crash_time"}},
    {"FitsJust", 1850, 0, {"crash_time", "process", "pid", "dump_path", "minidump_id", "succeeded"}},
};

void PrintTo(const LongRecordCase& c, std::ostream* os)
{
    *os << c.name;
}

class CrashMarkerLongRecordTest : public ::testing::TestWithParam<LongRecordCase> {
protected:
    TempDir temp_;
};

TEST_P(CrashMarkerLongRecordTest, CutAfterTheLastWholeLine)
{
    const LongRecordCase& c = GetParam();
    fs::path directory = temp_.path() / "logs";
    while (directory.string().size() < c.directoryLength) {
        directory /= std::string(std::min<std::size_t>(200, c.directoryLength - directory.string().size()), 'd');
    }
    const std::string prefix = c.prefixLength == 0 ? "device_daemon_" : std::string(c.prefixLength, 'p');
    const ChildResult result = requestDump(temp_.path(), directory.string(), prefix);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_NE(result.out.find("Dump generation: SUCCESS\n"), std::string::npos);
    EXPECT_EQ(dumpFiles(directory).size(), 1u);

    const std::string record = readFile(directory.parent_path() / ".crash_marker");
    EXPECT_LT(record.size(), crash::kCrashMarkerBufferSize);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back(), '\n');
    const auto fields = markerFields(directory.parent_path() / ".crash_marker");
    ASSERT_EQ(fields.size(), c.keys.size()) << record;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(fields[i].first, c.keys[i]);
    }
    if (fields.size() > 3) {
        EXPECT_EQ(fields[3].second, dumpFiles(directory).at(0).string());
    }
}

INSTANTIATE_TEST_SUITE_P(Records, CrashMarkerLongRecordTest, ::testing::ValuesIn(kLongRecordCases),
                         [](const ::testing::TestParamInfo<LongRecordCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(CrashMarkerTest, AMarkerThatCannotBeOpenedLeavesTheDumpAndTheCallback)
{
    TempDir temp;
    fs::create_directories(temp.path() / "logs" / ".crash_marker");  // a directory where the file would go
    const ChildResult result = requestDump(temp.path(), (temp.path() / "logs/crash_dumps").string(), "device_daemon_");
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_NE(result.out.find("=== END CRASH DUMP CALLBACK ===\n✅ Minidump文件生成成功\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(dumpFiles(temp.path() / "logs/crash_dumps").size(), 1u);
    EXPECT_TRUE(fs::is_directory(temp.path() / "logs" / ".crash_marker"));
}

// The marker's time: the UTC time plus an offset, by arithmetic alone, for
// times across leap years, century rules and both signs of the offset; each
// checked against the C library's gmtime_r of the shifted time.
TEST(CrashMarkerTimeTest, MatchesTheCalendarForEveryKindOfDate)
{
    const time_t times[] = {
        0,  // 1970-01-01
        951782400,  // 2000-02-29, a leap day of a century divisible by 400
        951868800,  // 2000-03-01
        4107542399,  // 2100-02-28 23:59:59 (2100 is not a leap year)
        4107542400,  // 2100-03-01
        1704067199,  // 2023-12-31 23:59:59
        1709164800,  // 2024-02-29
        253402250000,  // 9999-12-31 09:53:20, the last day the format holds
    };
    const long offsets[] = {0, 11 * 3600, -(9 * 3600 + 30 * 60), 14 * 3600, -12 * 3600, 1};
    for (const time_t utc : times) {
        for (const long offset : offsets) {
            const time_t shifted = utc + offset;
            if (shifted < 0) {
                continue;
            }
            struct tm expected { };
            ASSERT_NE(::gmtime_r(&shifted, &expected), nullptr);
            char want[32];
            std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &expected);
            char got[20];
            crash::formatCrashTime(utc, offset, got);
            EXPECT_STREQ(got, want) << "utc " << utc << " offset " << offset;
        }
    }
}

// In a crash the time zone is not consulted: the marker keeps the offset of
// start-up, whatever the time zone says by then (in a forked child, which may
// change its own TZ).
TEST(CrashMarkerTimeTest, UsesTheOffsetSavedAtStartUp)
{
    const ChildResult result = runForked([] {
        ::setenv("TZ", "OVT-11", 1);  // eleven hours east of UTC
        ::tzset();
        crash::saveCrashTimeOffset();
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        const time_t before = ::time(nullptr);
        char got[20];
        crash::formatCrashTime(got);
        const time_t after = ::time(nullptr);
        for (time_t t = before; t <= after; ++t) {
            char want[20];
            crash::formatCrashTime(t, 11 * 3600, want);
            if (std::strcmp(got, want) == 0) {
                return 0;
            }
        }
        std::fprintf(stderr, "marker time %s is not UTC+11\n", got);
        return 1;
    });
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
}

// Where the marker goes for directories the tests cannot use for real (the
// root file system) and for a path that does not fit.
TEST(CrashMarkerPathTest, ParentOfTheDumpDirectory)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/var/log/orvel/crash_dumps", "/var/log/orvel/.crash_marker"},
        {"/var/log/orvel/crash_dumps//", "/var/log/orvel/.crash_marker"},
        {"/crash_dumps", "/.crash_marker"},
        {"/", "/.crash_marker"},
        {"crash_dumps", "./.crash_marker"},
        {"logs/crash_dumps/", "logs/.crash_marker"},
    };
    for (const auto& [directory, expected] : cases) {
        char path[256];
        EXPECT_TRUE(crash::crashMarkerPath(directory, path, sizeof path)) << directory;
        EXPECT_STREQ(path, expected) << directory;
    }
    char tooSmall[16];
    EXPECT_FALSE(crash::crashMarkerPath("/var/log/orvel/crash_dumps", tooSmall, sizeof tooSmall));
}

}  // namespace
}  // namespace crash_test
