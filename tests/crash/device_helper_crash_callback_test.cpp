// The daemon's crash callback on real files: which of the dump and the marker
// become readable by everyone, for each way a dump can end.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/process/device_daemon/crash_callback.h"
#include "crash_test_support.h"

namespace crash_test {
namespace {

struct CallbackCase {
    const char* name;
    bool succeeded;
    bool passDumpPath;  // else the empty path of a dump without id
    mode_t dumpMode;  // afterwards
    mode_t markerMode;
};

const CallbackCase kCases[] = {
    {"DumpWritten", true, true, 0644, 0644},
    {"DumpFailed", false, true, 0600, 0644},
    {"NoDumpPath", true, false, 0600, 0644},
};

void PrintTo(const CallbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceHelperCrashCallbackTest : public ::testing::TestWithParam<CallbackCase> { };

TEST_P(DeviceHelperCrashCallbackTest, MakesWhatWasWrittenReadable)
{
    const CallbackCase& c = GetParam();
    TempDir temp;
    const fs::path dump = temp.path() / "crash_dumps" / "id.dmp";
    const fs::path marker = temp.path() / ".crash_marker";
    fs::create_directories(dump.parent_path());
    std::ofstream(dump) << "MDMP";
    std::ofstream(marker) << "crash_time=\n";
    ASSERT_EQ(::chmod(dump.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(marker.c_str(), 0600), 0);

    const device_daemon::DeviceHelperCrashCallback callback(temp.path().string());
    EXPECT_FALSE(callback(c.passDumpPath ? dump.c_str() : "", "id", nullptr, c.succeeded));
    EXPECT_EQ(modeOf(dump), c.dumpMode);
    EXPECT_EQ(modeOf(marker), c.markerMode);
}

INSTANTIATE_TEST_SUITE_P(Dumps, DeviceHelperCrashCallbackTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CallbackCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace crash_test
