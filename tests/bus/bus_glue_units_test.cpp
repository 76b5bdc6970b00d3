// The glue's pure pieces: which strings may go on the bus, and the groups of
// a peer process read from /proc.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/process/device_daemon/dbus/bus_peer_credentials.h"
#include "app/process/device_daemon/dbus/bus_text.h"
#include "child_process.h"

namespace {

using device_daemon::busString;
using device_daemon::isBusString;
using device_daemon::parseProcessGroups;
using device_daemon::readProcessGroups;

// Both functions face the same rows: isBusString gives the verdict, and busString must return
// valid text unchanged and an empty string for the rest.
TEST(BusTextTest, OnlyValidUtf8WithoutNulGoesOnTheBus)
{
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // The NUL row passes its length of 3, because a plain literal would end at the NUL and leave
    // just "a", which is valid. F4 8F BF BF encodes U+10FFFF and F4 90 80 80 encodes U+110000, so
    // those rows sit on either side of the limit.
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ASCII device id", "04fc:0001:A1", true},
        {"two-byte", "caf\xC3\xA9", true},
        {"three-byte", "\xE6\x91\x84\xE5\x83\x8F", true},
        {"four-byte", "\xF0\x9F\x93\xB7", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"NUL inside", std::string("a\0b", 3), false},
        {"lone continuation byte", "\x80", false},
        {"truncated two-byte", "\xC3", false},
        {"truncated four-byte", "\xF0\x9F\x93", false},
        {"bad continuation", "\xC3\x28", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"0xFF lead", "\xFF", false},
        {"Latin-1 serial", "S\xE9rie", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isBusString(c.text), c.valid) << c.what;
        EXPECT_EQ(busString(c.text), c.valid ? c.text : std::string()) << c.what;
    }
}

TEST(PeerCredentialsTest, GroupsAreParsedFromTheStatusText)
{
    struct Case {
        const char* what;
        std::string text;
        bool parsed;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    // A missing or empty Groups line means no supplementary groups, but a missing or short Gid
    // line, or a word in Groups that is no number, rejects the whole text.
    const std::vector<Case> cases = {
        {"effective gid is the second",
         "Name:\tx\nGid:\t100\t200\t300\t400\nGroups:\t4 24 27 \n",
         true,
         200,
         {4, 24, 27}},
        {"no supplementary groups", "Gid:\t0\t0\t0\t0\nGroups:\t\n", true, 0, {}},
        {"no Groups line", "Gid:\t5\t6\t7\t8\n", true, 6, {}},
        {"no Gid line", "Name:\tx\nGroups:\t1\n", false, 0, {}},
        {"short Gid line", "Gid:\t5\t6\n", false, 0, {}},
        {"garbage in Groups", "Gid:\t1\t1\t1\t1\nGroups:\t4 x\n", false, 0, {}},
        {"a key that only starts alike", "Gidx:\t9\t9\t9\t9\nGid:\t1\t2\t3\t4\n", true, 2, {}},
    };
    for (const Case& c : cases) {
        const auto groups = parseProcessGroups(c.text);
        // Ends the test at the first wrong verdict; gid and groups in a rejected row are fillers
        // that are not compared.
        ASSERT_EQ(groups.has_value(), c.parsed) << c.what;
        if (groups) {
            EXPECT_EQ(groups->gid, c.gid) << c.what;
            EXPECT_EQ(groups->groups, c.groups) << c.what;
        }
    }
}

TEST(PeerCredentialsTest, ALiveProcessGivesItsGroupsAndAGoneOneNothing)
{
    // A process of another account with groups of its own.
    ovtest::ChildProcess child(ovtest::ChildProcess::asAccount(65534, 65533, {"sleep", "30"}, "4,24"));
    std::optional<device_daemon::ProcessGroups> groups;
    // Up to 200 tries 10 ms apart, about two seconds. A read before the switch can already succeed
    // with the old gid, so having a value does not end the loop.
    for (int i = 0; i < 200 && !(groups && groups->gid == 65533); ++i) {
        usleep(10000);  // until setpriv has switched and exec'd
        groups = readProcessGroups(child.pid());
    }
    // Shows only that the last read succeeded; if the switch never came, the gid check below fails
    // instead.
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->gid, 65533u);
    EXPECT_EQ(groups->groups, (std::vector<gid_t>{4, 24}));

    const pid_t pid = child.pid();
    child.signal(SIGKILL);
    child.finish();
    // A killed process keeps its /proc entry until it is reaped, so this comes after finish().
    EXPECT_FALSE(readProcessGroups(pid));
    EXPECT_FALSE(readProcessGroups(0));
    EXPECT_FALSE(readProcessGroups(-1));
}

}  // namespace
