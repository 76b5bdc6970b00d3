// Who may use a created segment or semaphore: owner-only access whatever the
// umask, and the hand-over to the client account that streams.
#include "binder_test_support.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"
#include "framework/binder/ovbinder/src/ipc_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace ov::binder {
namespace {

using test::becomeUser;
using test::kDaemonUser;
using test::kNobody;
using test::runInChild;
using test::semPath;
using test::shmPath;
using test::uniqueName;

class OwnershipTest : public testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the bodies need no root check of
        // their own. Changing to another account and giving files away both take root's rights.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to hand objects to other accounts";
        }
    }
};

struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

FileOwner ownerOf(const std::string& path) {
    struct stat st {};
    // A failed stat yields ids of -1 and mode 0, which match none of the expected values, so a
    // missing object shows up as a failed comparison.
    if (::stat(path.c_str(), &st) != 0) {
        return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
    }
    // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600.
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Opens the segment and posts the semaphore as `uid`; reports what happened.
test::ChildOutcome useAs(uid_t uid, const std::string& shmName, const std::string& semName) {
    // The account change happens in a child because root, once given up, cannot be regained; the
    // parent must stay root for the steps that follow.
    return runInChild([&](std::string& report) {
        if (!becomeUser(uid, uid)) {
            // Exit code 2 means the account change itself failed. A refused open still exits with
            // 0 and is told through the report.
            return 2;
        }
        // Each object has its own try block, so a refused segment does not keep the semaphore from
        // being tried and the report has both halves.
        try {
            SharedMemory shm(shmName, 0, false);
            // Five bytes go into six zeroed ones, so the text stays terminated.
            char text[6] = {};
            shm.get(text, 5, 0, true);
            report += std::string("shm ") + text;
        } catch (const std::runtime_error& e) {
            report += e.what();
        }
        report += " | ";
        try {
            Semaphore sem(semName, 0, false);
            sem.post();
            report += "sem posted";
        } catch (const std::runtime_error& e) {
            report += e.what();
        }
        return 0;
    });
}

TEST_F(OwnershipTest, HandedToNobodyOnlyNobodyCanUseThem) {
    const std::string shmName = uniqueName("own_shm");
    const std::string semName = uniqueName("own_sem");
    SharedMemory shm(shmName, 4096, true, Owner{kNobody, kNobody});
    // The count starts at 0, so a later successful try_wait proves that a child's post arrived.
    Semaphore sem(semName, 0, true, Owner{kNobody, kNobody});
    shm.set("hello", 5, 0);

    for (const std::string& path : {shmPath(shmName), semPath(semName)}) {
        SCOPED_TRACE(path);
        const FileOwner owner = ownerOf(path);
        EXPECT_EQ(owner.uid, kNobody);
        EXPECT_EQ(owner.gid, kNobody);
        EXPECT_EQ(owner.mode, 0600u);
    }

    const auto asNobody = useAs(kNobody, shmName, semName);
    ASSERT_EQ(asNobody.exitCode, 0);
    EXPECT_EQ(asNobody.report, "shm hello | sem posted");
    // This takes the child's post and brings the count back to 0. Without it the last check of
    // this test could not tell a post by the other account from this one.
    EXPECT_TRUE(sem.try_wait());

    const auto asOther = useAs(kDaemonUser, shmName, semName);
    ASSERT_EQ(asOther.exitCode, 0);
    const std::string denied = std::strerror(EACCES);
    EXPECT_EQ(asOther.report, "shm_open failed for /" + shmName + ": " + denied + " | sem_open failed for /" +
                                  semName + ": " + denied);
    EXPECT_FALSE(sem.try_wait());
}

TEST_F(OwnershipTest, ClientAccountOpensTheWholeChannel) {
    // One shared suffix ties the three names together, so the child can build the same names for
    // its reader.
    const std::string suffix = uniqueName("own_ch").substr(5);
    SharedMemory shm("cap_shm_" + suffix, 1024, true, Owner{kNobody, kNobody});
    Semaphore notEmpty("cap_sn_" + suffix, 0, true, Owner{kNobody, kNobody});
    Semaphore empty("cap_se_" + suffix, 1, true, Owner{kNobody, kNobody});
    // The count goes from 1 to 0, as if a writer had claimed the slot. The try_wait at the end can
    // then succeed only through a post by the reader.
    ASSERT_TRUE(empty.try_wait());
    // A 2 x 2 frame with three bytes per pixel takes 12 bytes, so index 11, which the child
    // checks, is the last one.
    std::memset(shm.getData(), 0x42, 12);
    // The bytes must be in place before this post, since it releases the reader.
    notEmpty.post();

    const auto child = runInChild([&](std::string& report) {
        if (!becomeUser(kNobody, kNobody)) {
            return 2;
        }
        FrameChannelReader reader("cap_shm_" + suffix, "cap_sn_" + suffix, "cap_se_" + suffix);
        if (!reader.waitFrame(std::chrono::seconds(5))) {
            return 3;
        }
        report = reader.bgrFrame(2, 2)[11] == 0x42 ? "read" : "wrong bytes";
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.report;
    EXPECT_EQ(child.report, "read");
    EXPECT_TRUE(empty.try_wait()) << "the client gave the slot back";
}

TEST_F(OwnershipTest, WithoutAnOwnerOnlyTheCreatorCanUseThemWhateverTheUmask) {
    // A umask only clears bits: 0600 under 0277 would shrink to 0400 and under 0777 to 0.
    // Expecting 0600 each time shows that the mode does not depend on the mask.
    for (const mode_t mask : {0000, 0022, 0277, 0777}) {
        SCOPED_TRACE(mask);
        const std::string shmName = uniqueName("mask_shm");
        const std::string semName = uniqueName("mask_sem");
        // The umask belongs to the whole process, so it is put back right after the two
        // constructors, before the child starts.
        const mode_t previous = ::umask(mask);
        auto shm = std::make_unique<SharedMemory>(shmName, 64, true);
        auto sem = std::make_unique<Semaphore>(semName, 0, true);
        ::umask(previous);
        for (const std::string& path : {shmPath(shmName), semPath(semName)}) {
            const FileOwner owner = ownerOf(path);
            EXPECT_EQ(owner.uid, 0u) << path;
            EXPECT_EQ(owner.mode, 0600u) << path;
        }
        const auto asNobody = useAs(kNobody, shmName, semName);
        const std::string denied = std::strerror(EACCES);
        EXPECT_EQ(asNobody.report, "shm_open failed for /" + shmName + ": " + denied +
                                       " | sem_open failed for /" + semName + ": " + denied);
    }
}

TEST_F(OwnershipTest, FailedHandOverRemovesWhatWasCreated) {
    // An unprivileged creator cannot give objects away: the constructor
    // throws and leaves no name behind, never an object with the wrong owner.
    const std::string shmName = uniqueName("fail_shm");
    const std::string semName = uniqueName("fail_sem");
    const auto child = runInChild([&](std::string& report) {
        if (!becomeUser(kNobody, kNobody)) {
            return 2;
        }
        try {
            SharedMemory shm(shmName, 64, true, Owner{kDaemonUser, kDaemonUser});
            report += "shm created";
        } catch (const std::runtime_error& e) {
            report += e.what();
        }
        report += " | ";
        try {
            Semaphore sem(semName, 0, true, Owner{kDaemonUser, kDaemonUser});
            report += "sem created";
        } catch (const std::runtime_error& e) {
            report += e.what();
        }
        return 0;
    });
    ASSERT_EQ(child.exitCode, 0);
    const std::string denied = std::strerror(EPERM);
    // An error from fchown, not from the open, shows that each object had already been created, so
    // the path checks below really test the removal.
    EXPECT_EQ(child.report,
              "fchown failed for /" + shmName + ": " + denied + " | fchown failed for /" + semName + ": " + denied);
    EXPECT_FALSE(test::pathExists(shmPath(shmName)));
    EXPECT_FALSE(test::pathExists(semPath(semName)));
    EXPECT_EQ(child.out, "") << "nothing was created, so nothing is reported unlinked";
}

TEST_F(OwnershipTest, OwnerArgumentIsForCreatorsOnly) {
    const std::string name = uniqueName("own_arg");
    SharedMemory shm(name, 64, true);
    Semaphore sem(name, 0, true);
    // Both names exist at this point, so the exception comes from the owner argument and not from
    // a missing object. std::invalid_argument is no std::runtime_error, which sets misuse apart
    // from system failures.
    EXPECT_THROW(SharedMemory(name, 0, false, Owner{kNobody, kNobody}), std::invalid_argument);
    EXPECT_THROW(Semaphore(name, 0, false, Owner{kNobody, kNobody}), std::invalid_argument);
    // (uid_t)-1 would mean "leave unchanged" to the system: refused instead.
    const std::string other = uniqueName("own_arg");
    EXPECT_THROW(SharedMemory(other, 64, true, Owner{static_cast<uid_t>(-1), 0}), std::invalid_argument);
    EXPECT_THROW(Semaphore(other, 0, true, Owner{0, static_cast<gid_t>(-1)}), std::invalid_argument);
    // The refusal must leave no object behind under the new name.
    EXPECT_FALSE(test::pathExists(shmPath(other)));
    EXPECT_FALSE(test::pathExists(semPath(other)));
}

}  // namespace
}  // namespace ov::binder
