#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Platform/ConnectionRoster.h"

namespace morvane {
namespace {

// Which connection makes room at the cap: the oldest one read without vouching for itself, else
// the oldest one not vouched for, else none.
TEST(ConnectionRoster, MakesRoomWithTheOldestConnectionThatProvedNothing) {
    struct Case {
        const char* name;
        std::vector<char> held; // in order of arrival: v vouched, r read without vouching, u unread
        int closed;             // index of the connection closed for a newcomer, -1 when refused
    };
    const Case cases[] = {
        {"all unread", {'u', 'u', 'u'}, 0},
        {"a read one before older unread ones", {'u', 'u', 'r'}, 2},
        {"the oldest of the read ones", {'u', 'r', 'r'}, 1},
        {"vouched ones are never closed", {'v', 'u', 'v'}, 1},
        {"read but vouched later", {'v', 'v', 'u'}, 2},
        {"every one vouched", {'v', 'v', 'v'}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionRoster roster(c.held.size());
        std::vector<int> closed;
        std::vector<ConnectionRoster::ID> ids;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const auto id = roster.admit([&closed, i] { closed.push_back(static_cast<int>(i)); });
            ASSERT_TRUE(id);
            ids.push_back(*id);
            if (c.held[i] == 'r') roster.readWithoutVouching(*id);
            if (c.held[i] == 'v') {
                roster.readWithoutVouching(*id);
                roster.vouch(*id);
            }
        }
        const auto newcomer = roster.admit([] {});
        EXPECT_EQ(newcomer.has_value(), c.closed >= 0);
        EXPECT_EQ(closed, c.closed >= 0 ? std::vector<int>{c.closed} : std::vector<int>{});
        EXPECT_EQ(roster.size(), c.held.size());
    }
}

// A stop closes exactly the connections not vouched for, read or not, and only those stay held.
TEST(ConnectionRoster, ClosesEveryConnectionNotVouchedFor) {
    struct Case {
        const char* name;
        std::vector<char> held; // as above
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"none held", {}, {}},
        {"every one vouched", {'v', 'v'}, {}},
        {"none vouched", {'u', 'r', 'u'}, {0, 1, 2}},
        {"mixed", {'v', 'u', 'v', 'r'}, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionRoster roster(8);
        std::vector<int> closed;
        std::vector<ConnectionRoster::ID> ids;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const auto id = roster.admit([&closed, i] { closed.push_back(static_cast<int>(i)); });
            ASSERT_TRUE(id);
            ids.push_back(*id);
            if (c.held[i] != 'u') roster.readWithoutVouching(*id);
            if (c.held[i] == 'v') roster.vouch(*id);
        }
        roster.closeUnvouched();
        EXPECT_EQ(closed, c.closed);
        EXPECT_EQ(roster.size(), c.held.size() - c.closed.size());
        // Closed once only, and no longer in the roster: a second stop closes nothing more.
        roster.closeUnvouched();
        EXPECT_EQ(closed, c.closed);
        for (const auto id : ids)
            roster.remove(id);
        EXPECT_EQ(roster.size(), 0u);
    }
}

} // namespace
} // namespace morvane
