// The orchestration scenario on the real CLI, as the engine sees it: the tools' answers, the
// asking worker's reply, and what the store holds once the supervisor's run has ended.

#include <gtest/gtest.h>

#include "AppStoreOrchestraCLIScenario.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"

namespace morvane {
namespace {

using namespace morvane::testing;

using OrchestraOnTheCLI = OrchestraCLIScenario;

TEST_F(OrchestraOnTheCLI, ASupervisorSpawnsTwoWorkersAnswersAQuestionAndCollectsBothEnds) {
    Outcome out;
    runSupervisor(out);
    if (HasFatalFailure()) return;
    const std::optional<SessionID>& supervisor = out.supervisor;
    const std::set<std::string>& spawned = out.spawned;
    ASSERT_TRUE(out.finished) << out.seen;
    ASSERT_EQ(spawned.size(), 2u) << out.seen;
    EXPECT_EQ(out.ended, spawned) << "the supervisor collected both ends";
    ASSERT_TRUE(out.questionFrom);

    // The asking worker got the supervisor's reply as its tool's answer.
    bool answered = false;
    for (const auto& request : standIn.messageRequests())
        for (const JSONValue& result : orchestraToolResults(request))
            answered = answered || orchestraStringAt(result, "answer") == "Use a formal tone.";
    EXPECT_TRUE(answered);

    // The supervisor's run ends with nothing outstanding: its coordination is gone, and so
    // are the workers' run tasks, the slots they held and the workers themselves, archived.
    waitUntil([&] {
        return !store->orchestrator().orchestraCoordinators().contains(*supervisor) &&
               store->orchestrator().orchestraWorkerRunTasks().empty() &&
               store->orchestrator().orchestraWorkersRunning() == 0;
    });
    onMain([&] {
        for (const std::string& id : spawned) {
            const auto r = row(*store, SessionID(id));
            ASSERT_TRUE(r) << id;
            EXPECT_TRUE(r->archived) << id;
            EXPECT_EQ(r->spawnedBySessionID, supervisor);
        }
    });
    stopChats(*store);
}

} // namespace
} // namespace morvane
