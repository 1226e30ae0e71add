// What the application shell asks of the store: presenting the composer, the route to another computer
// and the sidebar's projects (the scratch chats' own operations are tested with their domain alone).

#include <gtest/gtest.h>

#include "AppStoreChatTestSupport.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "RecordingPeerClient.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class ShellOperations : public ChatStoreTest {};

TEST_F(ShellOperations, PresentingTheComposerRecordsBothFlagsAndNotifiesOnlyOnChange) {
    struct Case {
        bool background, ephemeral;
    };
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.background << c.ephemeral);
        onMain([&] {
            store().setNewChatComposerPresented(false);
            store().presentNewChatComposer(c.background, c.ephemeral);
            EXPECT_TRUE(store().newChatComposerPresented());
            EXPECT_EQ(store().newChatComposerStartsInBackground(), c.background);
            EXPECT_EQ(store().newChatComposerStartsEphemeral(), c.ephemeral);
        });
    }
    // Presenting again with the same flags writes nothing, so nothing that reads them re-runs.
    int changes = 0;
    ObservationToken token;
    onMain([&] {
        token = withObservationTracking(
            [&] {
                (void)store().newChatComposerPresented();
                (void)store().newChatComposerStartsInBackground();
                (void)store().newChatComposerStartsEphemeral();
            },
            [&] { ++changes; });
        store().presentNewChatComposer(true, true);
    });
    EXPECT_EQ(changes, 0);
}

TEST_F(ShellOperations, ARemoteChatGoesToItsMacOrNamesTheMacThatCannotBeReached) {
    auto peer = std::make_shared<RecordingPeerClient>();
    onMain([&] { store().setPeerClient(peer); });
    ProjectSummary remote(ProjectID("far"), "Far project", false, false, false, std::string("mac-2"),
                          std::string("Studio"));
    run(store().startRemoteChat(remote, "  build it \n", std::string("claude-opus-5"), std::nullopt, true));
    // The start, then the owner's lists, which bring the new chat here.
    ASSERT_EQ(peer->sent.size(), 3u);
    EXPECT_EQ(peer->sent[0].second, "mac-2");
    EXPECT_TRUE(peer->sent[1].first.is<ClientMsg::ListSessions>());
    EXPECT_TRUE(peer->sent[2].first.is<ClientMsg::ListDashboard>());
    const auto* start = peer->sent[0].first.payloadIf<ClientMsg::StartChat>();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->request.projectID, ProjectID("far"));
    // The owner trims the message itself.
    EXPECT_EQ(start->request.message, "  build it \n");
    EXPECT_TRUE(start->request.useWorktree);
    EXPECT_EQ(start->request.auto_, true);
    EXPECT_FALSE(start->request.baseBranch);
    EXPECT_FALSE(onMainValue([&] { return store().lastError(); }));

    struct Case {
        std::optional<std::string> label;
        const char* text;
    };
    peer->live = false;
    for (const Case& c :
         {Case{std::string("Studio"),
               "Studio isn\u2019t reachable right now \u2014 the chat wasn\u2019t started."},
          Case{std::nullopt,
               "That computer isn\u2019t reachable right now \u2014 the chat wasn\u2019t started."}}) {
        remote.hostLabel = c.label;
        run(store().startRemoteChat(remote, "again", std::nullopt, std::nullopt, false));
        EXPECT_EQ(onMainValue([&] { return store().lastError(); }), std::string(c.text));
    }
}

TEST_F(ShellOperations, TheSidebarListsThisMacsProjectsByName) {
    Project beta = project("p-b", makeRepo(tmp / "beta"));
    beta.name = "beta";
    addProject(beta);
    Project alpha = project("p-a", makeRepo(tmp / "alpha"));
    alpha.name = "alpha";
    addProject(alpha);
    std::vector<std::string> names;
    for (const ProjectSummary& s : onMainValue([&] { return store().sidebarProjects(); })) {
        names.push_back(s.name);
        EXPECT_FALSE(s.hostID);
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "alpha");
    EXPECT_FALSE(onMainValue([&] { return store().runners().meshDispatchPossible(alpha); }));
}

} // namespace
} // namespace morvane
