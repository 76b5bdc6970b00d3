// The daemon's lines in the journal: which device id a line names, and what
// reaches a stand-in of the journal's socket (support/fake_journal.h) from
// the log set-up in a child and from the daemon's executable: one entry per
// line with the message, the priority of its level, the daemon's identifier,
// the thread and, where the line names a camera, its device id. Without
// JOURNAL_STREAM (not run by systemd into the journal) nothing is sent.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/process/device_daemon/log_setup.h"
#include "fake_journal.h"
#include "platform/journal.h"
#include "platform/system_log.h"

namespace log_test {
namespace {

// --- which device id a line names --------------------------------------------

struct DeviceIdCase {
    const char* line;
    const char* deviceId;  // "" when none
};

const DeviceIdCase kDeviceIdCases[] = {
    {"[openDevice] vid=0x04fc pid=0x5a01 serial='VCAM0001' deviceId='04fc:5a01:VCAM0001'", "04fc:5a01:VCAM0001"},
    {"[stopStreaming] Complete for device=04fc:5a01:VCAM0001", "04fc:5a01:VCAM0001"},
    {"[XPCService] stopStreaming called for device=04fc:5a01", "04fc:5a01"},
    {"camera 04fc:5a01:SN-1.2, retrying", "04fc:5a01:SN-1.2"},
    {"(04fc:5a01:ABC) gone", "04fc:5a01:ABC"},
    {"[x] 04fc:5a01: no serial", "04fc:5a01"},
    {"vid=0x04fc:5a01 is no device id", ""},  // part of "0x04fc"
    {"04FC:5A01:ABC", ""},  // device ids are lower case
    {"04fc:5a0", ""},
    {"04fc:5a01beef", ""},
    {"12:34:56.789 timestamp", ""},
    {"first 04fc:5a01:A then 04fc:5a02:B", "04fc:5a01:A"},
    {"", ""},
};

class DeviceIdTest : public ::testing::TestWithParam<DeviceIdCase> { };

TEST_P(DeviceIdTest, IsFoundWhereALineNamesOne)
{
    EXPECT_EQ(ov::platform::findDeviceId(GetParam().line), GetParam().deviceId) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Lines, DeviceIdTest, ::testing::ValuesIn(kDeviceIdCases));

// --- entries ------------------------------------------------------------------

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (a mount namespace)";
        }
        char pattern[] = "/tmp/ov_journal_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        journal_ = std::make_unique<FakeJournal>();
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(directory_, ec);
    }

    std::string console() const
    {
        std::ifstream in(directory_ / "console");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path directory_;
    std::unique_ptr<FakeJournal> journal_;
};

// What the log set-up sends, for lines of every level, a line with a device
// id and a line of the system log.
int logLinesOfEveryKind(const fs::path& logDir)
{
    device_daemon::setupLogging(logDir.string(), device_daemon::logOptionsFor(true, nullptr));
    spdlog::debug("[test] a debug line");
    spdlog::warn("[test] a warning");
    spdlog::error("[test] an error");
    spdlog::critical("[test] a critical line");
    spdlog::info("[stopStreaming] Complete for device=04fc:5a01:JRN00001");
    ov::platform::systemLog("[XPCService] stopStreaming called for device=%s", "04fc:5a01:JRN00001");
    return 0;
}

TEST_F(JournalTest, EveryLineBecomesAnEntryWithItsPriorityIdentifierAndDeviceId)
{
    const fs::path logDir = directory_ / "logs";
    ASSERT_EQ(journal_->runInChild(directory_ / "console", true, [&] { return logLinesOfEveryKind(logDir); }), 0)
        << console();
    const std::vector<JournalEntry> entries = journal_->entries();
    EXPECT_EQ(journal_->oversized(), 0u);

    const struct {
        const char* message;
        const char* priority;
        const char* deviceId;  // "" for no field
    } kExpected[] = {
        {"[DeviceHelperDaemon] Version: 1.1.0.2", "6", ""},
        {"[DeviceHelperDaemon] Logging to the journal as well", "6", ""},
        {"[test] a debug line", "7", ""},
        {"[test] a warning", "4", ""},
        {"[test] an error", "3", ""},
        {"[test] a critical line", "2", ""},
        {"[stopStreaming] Complete for device=04fc:5a01:JRN00001", "6", "04fc:5a01:JRN00001"},
        {"[XPCService] stopStreaming called for device=04fc:5a01:JRN00001", "5", "04fc:5a01:JRN00001"},
    };
    for (const auto& expected : kExpected) {
        const std::vector<JournalEntry> found = withMessage(entries, expected.message);
        ASSERT_EQ(found.size(), 1u) << expected.message;
        const JournalEntry& entry = found[0];
        EXPECT_EQ(entry.at("PRIORITY"), expected.priority) << expected.message;
        EXPECT_EQ(entry.at("SYSLOG_IDENTIFIER"), "com.orvel.device-helper") << expected.message;
        EXPECT_FALSE(entry.at("TID").empty());
        if (expected.deviceId[0] == '\0') {
            EXPECT_EQ(entry.count("ORVEL_DEVICE_ID"), 0u) << expected.message;
        } else {
            EXPECT_EQ(entry.at("ORVEL_DEVICE_ID"), expected.deviceId) << expected.message;
        }
    }
    // Each of the logger's lines once (the system log's line goes there in
    // place of syslog, not in addition): nothing else, nothing twice.
    // Start-up: pid, version, build, level, journal, log files; then the
    // test's five lines and the system log's one.
    EXPECT_EQ(entries.size(), 6u + 5u + 1u);

    // The files of the log set-up are as without the journal.
    std::ifstream mainLog(logDir / "device_helper.log");
    std::ostringstream text;
    text << mainLog.rdbuf();
    EXPECT_NE(text.str().find("[error] ["), std::string::npos);
    EXPECT_NE(text.str().find("[stopStreaming] Complete for device=04fc:5a01:JRN00001"), std::string::npos);
}

TEST_F(JournalTest, NothingIsSentWhenStandardErrorIsNotTheJournal)
{
    const fs::path logDir = directory_ / "logs";
    ASSERT_EQ(journal_->runInChild(directory_ / "console", false, [&] { return logLinesOfEveryKind(logDir); }), 0)
        << console();
    EXPECT_TRUE(journal_->entries().empty());
    EXPECT_EQ(journal_->oversized(), 0u);
}

}  // namespace
}  // namespace log_test
