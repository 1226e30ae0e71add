// Which running guests the guest domain offers for eviction and for picture-in-picture: rules over
// the chats' rows alone, with no state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/AppStore/Guests/Guests.h"

namespace morvane {
namespace {

Date rankingTime(double s) {
    return Date::fromReferenceSeconds(s);
}

// Without `lastUser` the row has no last user message, and the ranking falls back on `updated`.
// Rows come out local and unarchived; tests change `hostID` or `archived` afterwards.
SessionSummary chat(std::string id, SessionStatus status, double updated,
                    std::optional<double> lastUser = {}) {
    SessionSummary s;
    s.id = SessionID(std::move(id));
    s.status = status;
    s.updatedAt = rankingTime(updated);
    if (lastUser) s.lastUserMessageAt = rankingTime(*lastUser);
    return s;
}

// The short ID goes in as given. Guests are matched by the first eight characters of the chat's ID
// in lower case, so chat "AAAAAAAA-1111" owns `mac("aaaaaaaa")`.
std::string mac(std::string shortID) {
    return "morvane-mac-" + shortID + "-canary";
}
std::string lin(std::string shortID) {
    return "morvane-lin-" + shortID + "-canary";
}

TEST(GuestRanking, RanksGuestsOfIdleLocalChatsLeastRecentlyUsedFirst) {
    SessionSummary remote = chat("CCCCCCCC-remote", SessionStatus::idle, 1);
    remote.hostID = "other-mac";
    SessionSummary archived = chat("DDDDDDDD-1", SessionStatus::idle, 1);
    archived.archived = true;
    const std::vector<SessionSummary> summaries = {
        chat("AAAAAAAA-1111", SessionStatus::idle, 50, 10), // last user message at 10
        chat("BBBBBBBB-2222", SessionStatus::running, 1),   // active: never offered
        chat("EEEEEEEE-3333", SessionStatus::finished, 20), // no user message: its update time
        chat("FFFFFFFF-4444", SessionStatus::error, 20),    remote, archived,
    };
    const std::vector<std::string> among = {
        mac("ffffffff"), "unrelated-vm",  lin("eeeeeeee"), mac("bbbbbbbb"),
        lin("aaaaaaaa"), mac("cccccccc"), mac("dddddddd"), mac("AAAAAAAA"), // the names are lower-case
    };
    // The times compared are 10 for a, and 20 for both e and f. The tie follows `among`, where f
    // stands before e, and not the rows, where e comes first. The guests of the running, remote
    // and archived chats drop out, as do the unrelated name and the upper-case one.
    EXPECT_EQ(Guests::rankEvictableVMs(among, summaries),
              (std::vector<std::string>{lin("aaaaaaaa"), mac("ffffffff"), lin("eeeeeeee")}));
    EXPECT_TRUE(Guests::rankEvictableVMs({}, summaries).empty());
}

// Waiting for an approval counts as active, so the guest is withheld; waiting for input counts as
// idle, and the same guest is offered.
TEST(GuestRanking, ARunningChatIsRankedOnceItIsIdle) {
    std::vector<SessionSummary> summaries = {chat("AAAAAAAA", SessionStatus::awaitingApproval, 5, 3)};
    EXPECT_TRUE(Guests::rankEvictableVMs({mac("aaaaaaaa")}, summaries).empty());
    summaries[0].status = SessionStatus::awaitingInput;
    EXPECT_EQ(Guests::rankEvictableVMs({mac("aaaaaaaa")}, summaries),
              (std::vector<std::string>{mac("aaaaaaaa")}));
}

TEST(GuestRanking, ALaterChatWithTheSameShortIDOwnsTheGuest) {
    // Same first eight characters: the later row wins, and it is running.
    const std::vector<SessionSummary> summaries = {chat("12345678-old", SessionStatus::idle, 1),
                                                   chat("12345678-new", SessionStatus::running, 2)};
    // Had the older row kept the guest, it would be offered, since that chat is idle.
    EXPECT_TRUE(Guests::rankEvictableVMs({mac("12345678")}, summaries).empty());
}

std::vector<std::string> idStrings(const std::vector<SessionID>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids)
        out.push_back(id.rawValue());
    return out;
}

TEST(GuestRanking, PictureInPictureOrder) {
    // At 99 the remote and the archived chat are the latest and both are running, so either would
    // lead the list if it were not filtered out.
    SessionSummary remote = chat("rrrrrrrr", SessionStatus::running, 99);
    remote.hostID = "other-mac";
    SessionSummary archived = chat("zzzzzzzz", SessionStatus::running, 99);
    archived.archived = true;
    const std::vector<SessionSummary> summaries = {
        chat("aaaaaaaa", SessionStatus::idle, 30),
        chat("bbbbbbbb", SessionStatus::running, 10),
        chat("cccccccc", SessionStatus::finished, 40),
        chat("dddddddd", SessionStatus::idle, 30),
        chat("eeeeeeee", SessionStatus::idle, 90), // no running guest
        remote,
        archived,
    };
    const std::vector<std::string> running = {mac("aaaaaaaa"), lin("bbbbbbbb"), mac("cccccccc"),
                                              lin("dddddddd"), mac("rrrrrrrr"), mac("zzzzzzzz")};
    // The running chat b leads although its time, 10, is the oldest. The others follow latest
    // first: c at 40, then a and d, tied at 30, in row order.
    EXPECT_EQ(idStrings(Guests::pictureInPictureVMSessionIDs(running, std::nullopt, std::nullopt, summaries)),
              (std::vector<std::string>{"bbbbbbbb", "cccccccc", "aaaaaaaa", "dddddddd"}));
    // The preferred chat stays first even against an active one; the open chat is left out.
    EXPECT_EQ(idStrings(Guests::pictureInPictureVMSessionIDs(running, SessionID("cccccccc"),
                                                             SessionID("dddddddd"), summaries)),
              (std::vector<std::string>{"dddddddd", "bbbbbbbb", "aaaaaaaa"}));
    // The only guest belongs to the open chat, so nothing is left to show.
    EXPECT_TRUE(Guests::pictureInPictureVMSessionIDs({mac("aaaaaaaa")}, SessionID("aaaaaaaa"), std::nullopt,
                                                     summaries)
                    .empty());

    // The same filter without the sorting: a, b, c and d stay in row order, so b is at index 1
    // here, while it comes first in the order above.
    const auto local = Guests::localPiPVMSessions(running, summaries);
    ASSERT_EQ(local.size(), 4u);
    EXPECT_EQ(local[1].id, SessionID("bbbbbbbb"));
}

} // namespace
} // namespace morvane
