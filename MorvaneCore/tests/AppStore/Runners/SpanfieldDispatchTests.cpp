// What the mesh dispatch asks of the runners, built alone over the state and remote access: a
// parked dispatch settled once it started somewhere (the open placeholder turning into the
// started chat), and the URL another host clones a project from, read from a real repository's
// origin without the credentials a web URL may hold.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {
namespace {

using namespace gittest;
using testing::DomainRig;

// The runners built alone over the state and remote access.
struct SpanfieldDispatchRunners {
    SpanfieldDispatchRunners() {
        rig.addRemoteAccess();
        rig.addRunners();
        rig.build();
    }
    DomainRig rig;
};

PendingSpanfieldDispatch spanfieldWaiting(const std::string& id) {
    return {.id = id, .projectID = ProjectID("p1"), .message = "message of " + id};
}

TEST(AppStoreResolvePendingSpanfield, DropsTheRecordAndOpensTheStartedChatInPlaceOfItsPlaceholder) {
    struct Case {
        std::string name;
        std::string resolved;
        std::optional<std::string> openPlaceholder;
        std::optional<std::string> openChat;
        std::vector<std::string> left;
        std::optional<std::string> openChatAfter;
        bool placeholderAfter;
    };
    const std::vector<Case> cases = {
        {"the open placeholder", "b", "b", std::nullopt, {"a", "c"}, "started", false},
        {"while another chat is open", "b", std::nullopt, "chat-1", {"a", "c"}, "chat-1", false},
        {"while another placeholder is open", "b", "a", std::nullopt, {"a", "c"}, std::nullopt, true},
        {"an open placeholder no longer listed",
         "gone",
         "gone",
         std::nullopt,
         {"a", "b", "c"},
         "started",
         false},
        {"nothing of it anywhere", "gone", std::nullopt, "chat-1", {"a", "b", "c"}, "chat-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpanfieldDispatchRunners h;
        h.rig.loop.onMainValue([&] {
            AppStoreState& s = h.rig.state();
            s.setPendingSpanfieldDispatches(
                {spanfieldWaiting("a"), spanfieldWaiting("b"), spanfieldWaiting("c")});
            if (c.openChat) s.setOpenSessionID(SessionID(*c.openChat));
            if (c.openPlaceholder) s.setOpenPendingSpanfield(spanfieldWaiting(*c.openPlaceholder));

            int told = 0;
            ObservationToken token =
                withObservationTracking([&] { (void)s.pendingSpanfieldDispatches(); }, [&] { ++told; });
            h.rig.get<Runners>().resolvePendingSpanfield(c.resolved, "runner-1", SessionID("started"));
            // Even a list that lost nothing is announced: the dispatch settled either way.
            EXPECT_EQ(told, 1);

            std::vector<std::string> left;
            for (const auto& d : s.pendingSpanfieldDispatches())
                left.push_back(d.id);
            EXPECT_EQ(left, c.left);
            EXPECT_EQ(s.openSessionID(),
                      c.openChatAfter ? std::optional<SessionID>(SessionID(*c.openChatAfter)) : std::nullopt);
            EXPECT_EQ(s.openPendingSpanfield().has_value(), c.placeholderAfter);
            return true;
        });
    }
}

class AppStoreProjectCloneURL : public GitTest {};

TEST_F(AppStoreProjectCloneURL, GivesTheOriginWithoutTheSecretsItsURLCarries) {
    SpanfieldDispatchRunners h;
    const fs::path repo = makeRepo(tmp / "repo");
    Project project;
    project.id = ProjectID("p1");
    project.rootPath = repo.string();
    auto cloneURL = [&] {
        return testing::runBounded(h.rig.loop.context, h.rig.get<Runners>().projectCloneURL(project));
    };

    EXPECT_EQ(cloneURL(), std::nullopt) << "no origin";

    struct Case {
        std::string origin;
        std::string shared;
    };
    const std::vector<Case> cases = {
        {"https://github.com/owner/repo.git", "https://github.com/owner/repo.git"},
        {"https://user:s3cret@github.com/owner/repo.git", "https://github.com/owner/repo.git"},
        {"HTTP://x-token@git.example:8080/repo", "HTTP://git.example:8080/repo"},
        {"https://a@b:pw@host/repo?ref=main", "https://host/repo?ref=main"},
        // An "@" past the host is part of the path.
        {"https://host/owner/repo@v2", "https://host/owner/repo@v2"},
        // The user of an ssh remote is no secret and ssh needs it.
        {"git@github.com:owner/repo.git", "git@github.com:owner/repo.git"},
        {"ssh://git@host/repo.git", "ssh://git@host/repo.git"},
        {"ssh://git@host:2222/repo.git", "ssh://git@host:2222/repo.git"},
        // Its password is.
        {"ssh://git:s3cret@host/repo.git", "ssh://git@host/repo.git"},
        {"ssh://git:s3cret@host:2222/repo.git", "ssh://git@host:2222/repo.git"},
        {"file:///srv/git/repo.git", "file:///srv/git/repo.git"},
    };
    git(repo, {"remote", "add", "origin", "https://placeholder.invalid/repo"});
    for (const Case& c : cases) {
        git(repo, {"remote", "set-url", "origin", c.origin});
        EXPECT_EQ(cloneURL(), c.shared) << c.origin;
    }

    project.rootPath = (tmp / "no-such-folder").string();
    EXPECT_EQ(cloneURL(), std::nullopt) << "git cannot run there";
}

} // namespace
} // namespace morvane
