#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Backends/ClaudeCode/ClaudeCLITestSupport.h"
#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Foundation/UserDefaults.h"
#include "Git/GitTestSupport.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Intelligence/LocalModelSettings.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/RootView.h"
#include "Support/ModelServerStandIn.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ModelServerReply;
using testing::ModelServerStandIn;

// The application's own graph, as start-up builds it, with the agent CLI against its vendor
// stand-in and the local model server named by the environment: a chat started while the server
// answers is titled by the model, one started after it went away by the heuristics.
TEST(ModelMadeTitles, TheWindowShowsTheModelsTitleWhileTheServerAnswersAndTheHeuristicOneAfter) {
    const fs::path cli = testing::pinnedClaudeCLI();
    ASSERT_TRUE(fs::exists(cli)) << cli << " is missing";
    testing::ShellTestRig rig;
    testing::MessagesAPIStandIn agentAPI;
    agentAPI.script(testing::StandInTurn::text("The lexer drops the last token; the test is right."));
    agentAPI.script(testing::StandInTurn::text("Renamed the flag in the three call sites."));
    gittest::ScopedEnvironment environment;
    testing::useStandInForTheCLI(environment, agentAPI, rig.folder.path / "home", cli);
    auto modelServer = std::make_unique<ModelServerStandIn>();
    // Every model task gets the same answer; the title is the one the sidebar shows.
    const std::string modelTitle = "Lexer drops last token";
    modelServer->setDefaultReply(ModelServerReply::content(modelTitle));
    environment.set(std::string(LocalModelSettings::urlEnvironmentVariable), modelServer->baseURL());

    // The window's fades run on a hand-driven clock, so that each picture shows them ended.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    const Project project = testing::storeGitProject(rig, "project-1", "parser");
    rig.build();
    rig.load();
    ObservedSettingsStore observed{rig.settings};
    UserDefaults defaults(observed);
    auto view = std::make_unique<RootView>(rig.sharedStore(), defaults, nullptr, nullptr);
    view->resize(1100, 640);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));

    auto rowOf = [&](const SessionID& id) -> std::optional<SessionSummary> {
        for (const SessionSummary& row : rig.store().summaries())
            if (row.id == id) return row;
        return std::nullopt;
    };
    // Starts a revealed chat and waits for its turn to end under `title` and for the window to
    // show it; the chat's id.
    auto startAndAwait = [&](const std::string& prompt,
                             const std::string& title) -> std::optional<SessionID> {
        std::optional<SessionID> made;
        rig.run(testing::startRevealedChat(rig.sharedStore(), project, prompt, &made),
                std::chrono::seconds(60));
        EXPECT_TRUE(made) << rig.store().lastError().value_or("");
        if (!made) return std::nullopt;
        EXPECT_TRUE(testing::processEventsUntil(
            [&] {
                const std::optional<SessionSummary> row = rowOf(*made);
                return row && row->title == title && row->disposition == TurnDisposition::completed &&
                       rig.store().openSession() && rig.store().openSession()->title == title;
            },
            std::chrono::seconds(90)))
            << (rowOf(*made) ? rowOf(*made)->title + " " + std::string(rowOf(*made)->statusLabel())
                             : "no row");
        clock.advance(std::chrono::milliseconds(500));
        EXPECT_TRUE(testing::processEventsUntil([&] {
            const TranscriptListView& list = *view->transcript();
            if (list.count() < 2) return false;
            const QWidget* first = list.widgetForRow(0);
            const auto* last = list.row(list.count() - 1).valueAs<TranscriptItemRow>();
            const auto* event = last ? last->input.item.as<TranscriptItem::Event>() : nullptr;
            return first && first->isVisible() && first->height() > 0 && event &&
                   event->event->kind.tag() == "runFinished";
        }));
        clock.advance(std::chrono::milliseconds(500));
        testing::drainEvents();
        return made;
    };

    const std::string firstPrompt = "Why does the parser test fail";
    ASSERT_TRUE(startAndAwait(firstPrompt, modelTitle));
    ASSERT_NE(HeuristicTitle::fromMessage(firstPrompt), modelTitle);
    bool asked = false;
    for (const testing::ModelServerRequest& request : modelServer->completions())
        asked |= request.message("user").value_or("").find(firstPrompt) != std::string::npos;
    EXPECT_TRUE(asked) << "the title request carried the chat's first message";
    testing::saveViewPNG(*view, "ModelMadeTitles/model-title");

    // The server goes away: the next chat's title is the heuristic one, and the first keeps its own.
    modelServer.reset();
    const std::string secondPrompt = "Rename the verbose flag in the command line parser";
    const std::string heuristic = HeuristicTitle::fromMessage(secondPrompt);
    ASSERT_NE(heuristic, modelTitle);
    ASSERT_TRUE(startAndAwait(secondPrompt, heuristic));
    testing::saveViewPNG(*view, "ModelMadeTitles/heuristic-title");
    int modelRows = 0;
    for (const SessionSummary& row : rig.store().summaries())
        modelRows += row.title == modelTitle;
    EXPECT_EQ(modelRows, 1);

    view.reset();
    rig.tearDown();
}

} // namespace
} // namespace morvane
