/*
 * Checks a descriptor owner against the kernel rather than its own bookkeeping: each test opens
 * /dev/null, hands the raw number to a UniqueFd and asks fcntl whether that number is still open.
 * The kernel reuses freed numbers, so a test opens all it needs before anything is closed; a later
 * open could make a closed number look open again.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using ov::platform::UniqueFd;

bool isOpen(int fd)
{
    // F_GETFD only reads the descriptor's flags, so asking changes nothing; on a closed number it
    // fails with EBADF.
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFdTest, ClosesOnDestructionAndOnReset)
{
    const int first = openNull();
    const int second = openNull();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        UniqueFd fd(first);
        EXPECT_EQ(fd.get(), first);
        fd.reset(second);
        EXPECT_FALSE(isOpen(first));
        EXPECT_TRUE(isOpen(second));
    }
    EXPECT_FALSE(isOpen(second));
}

TEST(UniqueFdTest, MoveTransfersOwnershipAndReleaseGivesItUp)
{
    const int raw = openNull();
    ASSERT_GE(raw, 0);
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(b.get(), raw);

    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    UniqueFd& alias = c;
    c = std::move(alias);  // a self-move keeps the descriptor
    EXPECT_TRUE(isOpen(raw));

    EXPECT_EQ(c.release(), raw);
    EXPECT_FALSE(c.isValid());
    // After release the test owns the descriptor again and has to close it itself.
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
}

TEST(UniqueFdTest, ResetToTheSameDescriptorKeepsItOpenAndNegativeMeansNone)
{
    const int raw = openNull();
    ASSERT_GE(raw, 0);
    UniqueFd fd(raw);
    fd.reset(raw);
    EXPECT_TRUE(isOpen(raw));
    EXPECT_EQ(fd.get(), raw);

    UniqueFd none(-5);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), -1);
}

TEST(UniqueFdTest, CloseClosesAtOnceAndReportsTheResult)
{
    const int raw = openNull();
    ASSERT_GE(raw, 0);
    UniqueFd fd(raw);
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.isValid());
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(fd.close(), 0) << "nothing left to close";
}

}  // namespace
