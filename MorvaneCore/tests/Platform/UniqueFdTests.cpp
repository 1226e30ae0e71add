#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {
namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Each way an owner lets go: the descriptor is closed exactly when it should be, and a moved-from
// or released owner closes nothing that another owns now.
TEST(PlatformUniqueFd, ClosesWhatItOwnsAndNothingItHandedOn) {
    const int first = openNull();
    {
        UniqueFd owner(first);
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), first);
    }
    EXPECT_FALSE(isOpen(first)) << "closed once its last owner went";

    const int second = openNull();
    int released = -1;
    {
        UniqueFd owner(second);
        released = owner.release();
    }
    EXPECT_TRUE(isOpen(released)) << "a released descriptor is the caller's";
    ::close(released);

    const int a = openNull();
    const int b = openNull();
    UniqueFd owner(a);
    owner.reset(b);
    EXPECT_FALSE(isOpen(a));
    EXPECT_TRUE(isOpen(b));
    UniqueFd other;
    other = std::move(owner);
    EXPECT_EQ(other.get(), b);
    other.reset();
    EXPECT_FALSE(isOpen(b));
    EXPECT_FALSE(other.valid());
}

} // namespace
} // namespace morvane
