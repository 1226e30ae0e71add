// What the sidebar's rows ask of the open chat, built alone over the domains below it: whether a
// project has a chat at work.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "OpenChatRig.h"

namespace morvane {
namespace {

using testing::OpenChatAlone;

// Only the fields that the project question depends on are given; the rest of the summary keeps
// its defaults.
SessionSummary openChatSidebarRow(std::string id, std::string project, SessionStatus status,
                                  bool archived = false) {
    SessionSummary s;
    s.id = SessionID(std::move(id));
    s.projectID = ProjectID(std::move(project));
    s.status = status;
    s.archived = archived;
    return s;
}

TEST(AppStoreSidebarRows, AProjectRunsWhileAChatOfItThatIsNotArchivedWorksOrWaitsForApproval) {
    struct Case {
        SessionStatus status;
        bool archived;
        bool running;
    };
    // The second and the last case differ only in the archived flag, so the last one shows that
    // archiving alone makes a running chat stop counting. Waiting for input is not work, while
    // waiting for approval is.
    const Case cases[] = {
        {SessionStatus::provisioning, false, true},
        {SessionStatus::running, false, true},
        {SessionStatus::awaitingApproval, false, true},
        {SessionStatus::awaitingInput, false, false},
        {SessionStatus::idle, false, false},
        {SessionStatus::running, true, false},
    };
    OpenChatAlone h;
    for (const Case& k : cases) {
        const bool running = h.onMainValue([&] {
            // A running chat of p2 is present in each case, so the cases that expect false also
            // show that another project's work is not counted for p1.
            h.state().setSummaries({openChatSidebarRow("other", "p2", SessionStatus::running),
                                    openChatSidebarRow("s1", "p1", k.status, k.archived)});
            return h.openChat().isAnySessionRunning(ProjectID("p1"));
        });
        EXPECT_EQ(running, k.running) << static_cast<int>(k.status) << " archived " << k.archived;
    }
    // The list of the last case is still in place, so p2 has a running chat while the unknown
    // project is asked about.
    EXPECT_FALSE(h.onMainValue([&] { return h.openChat().isAnySessionRunning(ProjectID("unknown")); }));
}

} // namespace
} // namespace morvane
