#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

#include "platform/kernel/UniqueFd.h"

namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesOnceWhateverWayOwnershipGoes) {
    int a = -1, b = -1;
    {
        kernel::UniqueFd first(openNull());
        a = first.get();
        ASSERT_TRUE(first);
        kernel::UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), a);
        kernel::UniqueFd third(openNull());
        b = third.get();
        third = std::move(second); // b closes, a moves on
        EXPECT_FALSE(isOpen(b));
        EXPECT_EQ(third.get(), a);
        EXPECT_TRUE(isOpen(a));
    }
    EXPECT_FALSE(isOpen(a));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpenAndResetReportsTheClose) {
    kernel::UniqueFd fd(openNull());
    const int raw = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(isOpen(raw));
    EXPECT_TRUE(fd.reset(raw));
    EXPECT_TRUE(fd.reset());
    EXPECT_FALSE(isOpen(raw));
    EXPECT_TRUE(fd.reset()); // nothing held: nothing to fail
    // A descriptor closed behind the owner's back makes the owner's close fail.
    fd.reset(openNull());
    ::close(fd.get());
    EXPECT_FALSE(fd.reset());
    EXPECT_FALSE(fd.valid());
}

} // namespace
