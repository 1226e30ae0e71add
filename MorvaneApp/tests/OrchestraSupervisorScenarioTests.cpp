// The orchestration scenario on the real CLI as the window draws it: the supervisor's transcript
// shows each worker it spawned as a subagent card, titled by the worker's task, with the
// worker's answer to the spawn; the picture is saved for a reader to look at.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <string>
#include <vector>

#include "AppStore/AppStoreOrchestraCLIScenario.h"
#include "GroupCards/SubagentCard.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "QtSupport/QtTestSupport.h"
#include "TranscriptScenarioSupport.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class OrchestraSupervisorScenario : public OrchestraCLIScenario {
protected:
    static void SetUpTestSuite() {
        ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    // Spinners stand still in the picture.
    ManualAnimationTimer clock;
    AnimationTimer::Override useClock{clock};
};

TEST_F(OrchestraSupervisorScenario, TheSupervisorsTranscriptShowsEachWorkerAsACardOfItsTask) {
    Outcome out;
    runSupervisor(out);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(out.finished) << out.seen;

    std::shared_ptr<SessionController> controller;
    onMain([&] { controller = store->controllers().at(*out.supervisor); });
    runBounded(io, controller->join(), std::chrono::seconds(90));
    const std::vector<AgentEvent> events = runBounded(io, controller->transcriptSoFar());
    const Session session = runBounded(io, controller->snapshot()).session;
    const std::string workdir = session.worktreePath.value_or(std::string());
    const std::vector<TranscriptItem> items = TranscriptProjection::items(shareEvents(events), workdir).items;
    std::string projectRoot;
    onMain([&] { projectRoot = store->projectsByID().at(session.projectID).rootPath; });
    const TranscriptRowContext context{session.worktreePath, projectRoot, false};

    TranscriptScenarioWindow window;
    std::vector<SubagentCard*> cards;
    for (const TranscriptItem& item : items) {
        QWidget* row = drawTranscriptItem(item, {context}, window.content());
        if (!row) continue;
        window.add(row);
        if (auto* card = dynamic_cast<SubagentCard*>(row)) cards.push_back(card);
    }
    window.show();
    saveViewPNG(window.window(), "OrchestraSupervisorScenario/supervisor-transcript");

    ASSERT_EQ(cards.size(), 2u) << describeEvents(events);
    const QStringList texts = everyText(window.window());
    for (const char* task : {"Alpha notes", "Beta changelog"})
        EXPECT_TRUE(texts.join('\n').contains(QString::fromUtf8(task))) << task << "\n"
                                                                        << texts.join('\n').toStdString();
    stopChats(*store);
}

} // namespace
} // namespace morvane
