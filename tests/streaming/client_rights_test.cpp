// ScopedClientRights: a thread acting with a client's file-system rights while
// every other thread of the process keeps the daemon's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/client_identity.h"

namespace {

using device_helper::ClientIdentity;
using device_helper::ScopedClientRights;

// The tests create files in root-owned directories, inside and outside a ScopedClientRights scope,
// and tell from errno and the file's owner whose rights applied. These ids stand for the client.
// kSharedGroup is never its primary group, so it can only count as a supplementary one.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kSharedGroup = 4242;

// A directory for one test, removed with its content.
class RightsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The chown calls and the root-owned results need uid 0. A skip here leaves `root` empty.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "lending a client's rights needs a daemon running as root";
        }
        char pattern[] = "/tmp/ov-rights-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // mkdtemp makes the directory 0700. Without search permission for others the client could
        // reach nothing below it, and creates expected to succeed would fail with EACCES.
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, when there is no directory to remove.
        if (!root.empty()) {
            std::filesystem::remove_all(root);
        }
    }

    std::string makeDir(const std::string& name, mode_t mode, uid_t uid, gid_t gid) const
    {
        const std::string path = root + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
        // mkdir's mode is cut by the umask: under 022, 0777 would become 0755 and shut the client
        // out. chmod sets the exact bits.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // Creates `path`; errno of the failure, or 0.
    static int create(const std::string& path)
    {
        // O_EXCL makes an existing file fail with EEXIST, so a 0 proves that this call made the
        // file and that its owner comes from the calling thread.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            return errno;
        }
        ::close(fd);
        return 0;
    }

    static uid_t ownerOf(const std::string& path)
    {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_uid;
    }

    std::string root;
};

TEST_F(RightsTest, FilesBelongToTheClientAndOtherThreadsKeepTheDaemonsRights)
{
    const std::string open = makeDir("open", 0777, 0, 0);
    std::mutex mutex;
    std::condition_variable cv;
    int step = 0;
    // Started before the rights are lent, because a new thread inherits its creator's credentials.
    // `step` goes 0, 1, 2, and the wait predicates cover a notify that comes before the wait.
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return step == 1; });
        EXPECT_EQ(create(open + "/daemon"), 0);
        step = 2;
        cv.notify_all();
    });
    {
        ScopedClientRights rights(ClientIdentity{kNobody, kNogroup, {}});
        ASSERT_TRUE(rights.active());
        EXPECT_EQ(create(open + "/client"), 0);
        // While this thread still acts for the client, another one creates.
        std::unique_lock<std::mutex> lock(mutex);
        step = 1;
        cv.notify_all();
        // Waiting releases the mutex so that the other thread can run, and keeps `rights` in scope
        // until its file exists.
        cv.wait(lock, [&] { return step == 2; });
    }
    other.join();
    EXPECT_EQ(ownerOf(open + "/client"), kNobody);
    EXPECT_EQ(ownerOf(open + "/daemon"), 0u);
}

TEST_F(RightsTest, PermissionChecksAreTheClientsAndTheDaemonsRightsComeBack)
{
    const std::string daemonOnly = makeDir("daemon-only", 0755, 0, 0);
    {
        ScopedClientRights rights(ClientIdentity{kNobody, kNogroup, {}});
        ASSERT_TRUE(rights.active());
        EXPECT_EQ(create(daemonOnly + "/a"), EACCES);
        EXPECT_NE(::mkdir((daemonOnly + "/sub").c_str(), 0755), 0);
    }
    // The same name as the refused attempt: success under O_EXCL also shows that the attempt left
    // no file behind.
    EXPECT_EQ(create(daemonOnly + "/a"), 0);
    EXPECT_EQ(ownerOf(daemonOnly + "/a"), 0u);
    {
        // With no identity the scope still reports active, and files stay root's.
        ScopedClientRights none(std::nullopt);
        EXPECT_TRUE(none.active());
        EXPECT_EQ(create(daemonOnly + "/b"), 0);
    }
    EXPECT_EQ(ownerOf(daemonOnly + "/b"), 0u);
}

std::vector<gid_t> threadGroups()
{
    // The first call, with size 0, only returns the count; the second fills the vector.
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
}

TEST_F(RightsTest, SupplementaryGroupsOfTheClientCount)
{
    const std::vector<gid_t> daemonGroups = threadGroups();
    // Mode 0770 gives others nothing, so a client that is not the owner gets in only through
    // kSharedGroup.
    const std::string shared = makeDir("shared", 0770, 0, kSharedGroup);
    {
        ScopedClientRights rights(ClientIdentity{kNobody, kNogroup, {}});
        ASSERT_TRUE(rights.active());
        EXPECT_EQ(create(shared + "/without"), EACCES);
    }
    {
        ScopedClientRights rights(ClientIdentity{kNobody, kNogroup, {kSharedGroup}});
        ASSERT_TRUE(rights.active());
        EXPECT_EQ(create(shared + "/with"), 0);
    }
    EXPECT_EQ(ownerOf(shared + "/with"), kNobody);
    EXPECT_EQ(threadGroups(), daemonGroups);  // the daemon's own groups are back
}

}  // namespace
