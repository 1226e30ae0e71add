// The chat rows' helpers over the whole store: the row list entry and the branch lookup. The
// naming of a new chat and its keywords are the chats' (`Chats/ChatRowsTests.cpp`).

#include <gtest/gtest.h>

#include "AppStoreChatTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Session/RandomName.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class StoreChatRows : public ChatStoreTest {
protected:
    // A chat with a placeholder title whose first turn has not run, so nothing named it yet.
    SessionID quietChat(bool useWorktree = false) {
        Chats::CreateSessionOptions options;
        options.title = RandomName::generate();
        options.useWorktree = useWorktree;
        options.startRun = false;
        return create(project(), std::move(options));
    }
    void name(const SessionID& id, std::string message) {
        onMain([&] { Access::maybeNameSession(store(), id, message); });
    }
};

TEST_F(StoreChatRows, TheBranchLookupAnswersOnlyLiveUnarchivedChats) {
    const SessionID onMainBranch = quietChat(false);
    const SessionID own = quietChat(true);
    const std::string ownBranch = *record(own).branch;
    ASSERT_TRUE(ownBranch.starts_with("morvane/"));

    auto lookup = [&](std::string branch) { return result(Access::liveSession(store(), std::move(branch))); };
    ASSERT_TRUE(lookup(ownBranch));
    EXPECT_EQ(lookup(ownBranch)->id, own);
    EXPECT_EQ(lookup("main")->id, onMainBranch);
    EXPECT_FALSE(lookup("morvane/nothing"));

    run(controller(own)->setArchived(true));
    EXPECT_FALSE(lookup(ownBranch));
    // A row without a controller is no live chat.
    onMain([&] { store().modifyControllers([&](auto& all) { all.erase(onMainBranch); }); });
    EXPECT_FALSE(lookup("main"));
}

TEST_F(StoreChatRows, ARowIsAppendedReplacedInPlaceAndAnEqualRowNotifiesNobody) {
    auto rowOf = [](const char* id, SessionStatus status) {
        SessionSummary r;
        r.id = SessionID(id);
        r.title = id;
        r.status = status;
        return r;
    };
    const SessionSummary a = rowOf("a", SessionStatus::running);
    const SessionSummary b = rowOf("b", SessionStatus::finished);
    onMain([&] {
        Access::upsertSummary(store(), a);
        Access::upsertSummary(store(), b);
    });
    SessionSummary changed = a;
    changed.title = "renamed";
    onMain([&] { Access::upsertSummary(store(), changed); });
    EXPECT_EQ(onMainValue([&] { return store().summaries(); }), (std::vector<SessionSummary>{changed, b}));

    // The cue logic still sees an equal row.
    onMain([&] {
        store().chats().stateForTesting().setLastChatCueState({{b.id, AppStore::ChatCueState::quiet}});
    });
    bool notified = false;
    ObservationToken token;
    onMain([&] {
        token = withObservationTracking([&] { (void)store().summaries(); }, [&] { notified = true; });
        Access::upsertSummary(store(), b);
    });
    EXPECT_FALSE(notified);
    EXPECT_EQ(onMainValue([&] { return store().chats().lastChatCueState().at(b.id); }),
              AppStore::ChatCueState::done);
}

} // namespace
} // namespace morvane
