/*
 * Checks systemLog through SystemLogObserver, whose callback receives each finished line as a
 * string_view and copies it into a vector. One test covers formatting and the observer's lifetime,
 * the other the length limit and concurrent callers.
 */
#include "platform/system_log.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ov::platform::systemLog;
using ov::platform::SystemLogObserver;

TEST(SystemLogTest, ObserversSeeFormattedLinesOnlyWhileTheyLive)
{
    std::vector<std::string> lines;
    {
        SystemLogObserver observer([&](std::string_view line) { lines.emplace_back(line); });
        systemLog("[XPCService] openDevice called: vid=0x%04x pid=0x%04x serial='%s'", 0x4fc, 1, "A1");
        systemLog("%s", "(null)");
    }
    systemLog("after the observer");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[XPCService] openDevice called: vid=0x04fc pid=0x0001 serial='A1'");
    EXPECT_EQ(lines[1], "(null)");
}

TEST(SystemLogTest, LongLinesAreCutAndLinesFromThreadsStayWhole)
{
    std::vector<std::string> lines;
    // Four threads log below and this callback appends without a lock, so the test relies on the
    // observer being called for one line at a time.
    SystemLogObserver observer([&](std::string_view line) { lines.emplace_back(line); });
    systemLog("%s", std::string(10000, 'x').c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(4095, 'x'));

    lines.clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                systemLog("thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        // rfind with position 0 can match at the start only, which makes this a prefix check.
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    }
}

}  // namespace
