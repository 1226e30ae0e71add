// The warm paths of trunk chats: a path stays warm until it has gone its idle time without a
// new landing, a sweep hands each expired path out once, and the end of a turn forgets the
// chat. Time is the test's own clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"

namespace morvane {
namespace {

using Expired = SkerrowReleaseGovernor::Expired;
using WarmPaths = std::vector<std::string>;

class SkerrowReleaseGovernorTest : public ::testing::Test {
protected:
    void advance(double seconds) { now = now.addingSeconds(seconds); }

    Date now = Date::fromReferenceSeconds(1000);
    SkerrowReleaseGovernor governor{[this] { return now; }};
    const SessionID a{"chat-a"};
    const SessionID b{"chat-b"};
};

TEST_F(SkerrowReleaseGovernorTest, APathExpiresOnceItsIdleTimeHasPassedExactlyOrMore) {
    struct Case {
        std::string name;
        std::int64_t idle;
        double elapsed;
        bool expired;
    };
    const std::vector<Case> cases = {
        {"before its time", 4, 3.999, false},
        {"exactly at its time", 4, 4, true},
        {"after its time", 4, 9, true},
        {"no idle time", 0, 0, true},
        {"a negative idle time counts as none", -5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkerrowReleaseGovernor fresh([this] { return now; });
        fresh.warmed(a, "src/x.c", c.idle);
        advance(c.elapsed);
        const std::vector<Expired> swept = fresh.sweep();
        const std::vector<Expired> expected =
            c.expired ? std::vector<Expired>{Expired{a, {"src/x.c"}}} : std::vector<Expired>{};
        EXPECT_EQ(swept, expected);
        EXPECT_EQ(fresh.isEmpty(), c.expired);
    }
}

TEST_F(SkerrowReleaseGovernorTest, ASweepTakesOnlyTheExpiredPathsSortedAndHandsEachOutOnce) {
    governor.warmed(a, "z.txt", 1);
    governor.warmed(a, "m.txt", 10);
    governor.warmed(a, "b.txt", 1);
    governor.warmed(b, "k.txt", 1);
    advance(2);

    std::vector<Expired> swept = governor.sweep();
    std::sort(swept.begin(), swept.end(),
              [](const Expired& l, const Expired& r) { return l.session.rawValue() < r.session.rawValue(); });
    EXPECT_EQ(swept, (std::vector<Expired>{{a, {"b.txt", "z.txt"}}, {b, {"k.txt"}}}));
    EXPECT_EQ(governor.warmPaths(a), WarmPaths{"m.txt"}) << "the chat keeps its path that is still warm";
    EXPECT_EQ(governor.warmPaths(b), WarmPaths{});
    EXPECT_TRUE(governor.sweep().empty()) << "a released path is never released twice";
    EXPECT_FALSE(governor.isEmpty());
}

TEST_F(SkerrowReleaseGovernorTest, ALandingJustBeforeExpiryStartsAFullIdleTimeWithTheNewValue) {
    governor.warmed(a, "x.txt", 4);
    advance(3.9);
    governor.warmed(a, "x.txt", 6);
    advance(4);
    EXPECT_TRUE(governor.sweep().empty());
    advance(2);
    EXPECT_EQ(governor.sweep(), (std::vector<Expired>{{a, {"x.txt"}}}));
}

TEST_F(SkerrowReleaseGovernorTest, ForgettingDropsOnlyThatChatAndAChatWithNothingIsNoChange) {
    governor.forget(a);
    EXPECT_TRUE(governor.isEmpty());
    EXPECT_EQ(governor.warmPaths(a), WarmPaths{});

    governor.warmed(a, "x.txt", 4);
    governor.warmed(b, "y.txt", 4);
    governor.forget(a);
    EXPECT_EQ(governor.warmPaths(a), WarmPaths{});
    EXPECT_EQ(governor.warmPaths(b), WarmPaths{"y.txt"});
    governor.forget(b);
    EXPECT_TRUE(governor.isEmpty());
}

} // namespace
} // namespace morvane
