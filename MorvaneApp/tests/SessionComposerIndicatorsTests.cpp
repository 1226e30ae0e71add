#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "Foundation/UserDefaults.h"
#include "Indicators/OrchestraGlow.h"
#include "Indicators/StatusFeedIndicator.h"
#include "MorvaneAppRules/StatusIndicatorRules.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/RunControlMenus.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/TextColours.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// The open chat's composer over the application's store: the status pill of its row and the
// glow of its field, as the settings and the store's feeds change.
class SessionComposerIndicatorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::tie(chat, other) = rig.storeParserChats(testing::finishedTurn(SessionID("chat-1")));
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(rig.settings);
        host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        layout->addStretch(1);
        composer = new SessionComposer(SessionComposerParts{rig.sharedStore(), rig.store().openChat(),
                                                            rig.store().chats(), rig.store().composerTyping(),
                                                            rig.store().dashboards()},
                                       *defaults, nullptr, {}, host.get());
        layout->addWidget(composer);
        host->resize(720, 300);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        rig.openStoredChat(chat.id);
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return rig.store().openSession() && composer->situation().hasOpenChat; }));
        testing::drainEvents();
    }
    void TearDown() override {
        host.reset();
        rig.tearDown();
    }
    // Whether the pill is in the status row once the composer has caught up with the change: a
    // busy machine may take more than one turn of the loop to pass it on.
    bool pillPlaced(bool expected) {
        testing::processEventsUntil(
            [&] { return composer->statusIndicator()->isVisibleTo(composer) == expected; });
        testing::drainEvents();
        return composer->statusIndicator()->isVisibleTo(composer);
    }

    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    std::unique_ptr<UserDefaults> defaults;
    Session chat, other;
    std::unique_ptr<QWidget> host;
    SessionComposer* composer = nullptr;
};

TEST_F(SessionComposerIndicatorsTest, ThePillFollowsTheVisibilitySettingAndTheChatProvidersIncidents) {
    EXPECT_TRUE(pillPlaced(true)) << "by default the pill shows in every chat";
    defaults->set(StatusIndicatorSettings::visibilityKey, std::string("homeOnly"));
    EXPECT_FALSE(pillPlaced(false)) << "home only, and no incident";

    const std::optional<StatusProvider> provider = status_provider::forModel(
        rig.store().openSession()->model.value_or(rig.store().defaultModel().value_or("claude-opus-5")));
    ASSERT_TRUE(provider);
    StatusIncident incident{.id = "i1",
                            .title = "Elevated errors",
                            .url = std::nullopt,
                            .updatedAt = std::nullopt,
                            .state = std::nullopt,
                            .isResolved = false,
                            .components = {"API"}};
    rig.store().dashboards().stateForTesting().setStatusFeeds(
        {StatusFeed{.provider = *provider, .incidents = {incident}}});
    EXPECT_TRUE(pillPlaced(true)) << "an incident on the chat's own provider brings it in";
    testing::saveViewPNG(*host, "SessionComposer/status-incident");

    defaults->set(StatusIndicatorSettings::chatIncidentOverrideKey, false);
    EXPECT_FALSE(pillPlaced(false)) << "with the override off it never shows";
    defaults->set(StatusIndicatorSettings::visibilityKey, std::string("everywhere"));
    EXPECT_TRUE(pillPlaced(true));
}

// Outside a Control project the orchestration effort runs as a plain effort: the field must
// not claim an orchestration that is not happening.
TEST_F(SessionComposerIndicatorsTest, NoGlowForAnOrchestraEffortOutsideControl) {
    ASSERT_NE(composer->orchestraGlow(), nullptr);
    EXPECT_FALSE(composer->orchestraGlow()->active());
    Session record = *rig.store().openSession();
    record.effort = std::string("orchestra");
    ASSERT_TRUE(testing::processEventsUntil([&] {
        if (rig.store().openSession() != record) rig.store().setOpenSession(record);
        testing::drainEvents();
        return rig.store().openSession() == record;
    }));
    EXPECT_FALSE(composer->runControls()->showsOrchestraGlow());
    EXPECT_FALSE(composer->orchestraGlow()->active());
    EXPECT_FALSE(composer->orchestraGlow()->isVisible());
}

// The status row's branch and "Status" carry colours of their own, which an appearance chosen
// after the composer was made must still reach; a stale light grey is barely legible on dark.
TEST_F(SessionComposerIndicatorsTest, TheBranchAndStatusFollowAnAppearanceChange) {
    ASSERT_TRUE(pillPlaced(true));
    ASSERT_EQ(composer->statusIndicator()->pill()->text(), QStringLiteral("Status"));
    const auto shown = [&] {
        return std::pair{composer->branchText()->palette().color(QPalette::WindowText),
                         composer->statusIndicator()->pill()->palette().color(QPalette::ButtonText)};
    };
    std::optional<QColor> light;
    for (const bool dark : {false, true, false}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        const QColor secondary = TextColours::secondary(*composer);
        const auto [branch, status] = shown();
        EXPECT_EQ(branch.name(QColor::HexArgb), secondary.name(QColor::HexArgb)) << "dark " << dark;
        EXPECT_EQ(status.name(QColor::HexArgb), secondary.name(QColor::HexArgb)) << "dark " << dark;
        if (!dark)
            light = secondary;
        else if (light)
            EXPECT_NE(secondary, *light) << "the two appearances must differ for this to show anything";
        testing::saveViewPNG(*host, std::string("SessionComposer/status-row-switched-to-") +
                                        (dark ? "dark" : "light"));
    }
}

// The glow burns while the orchestrated turn runs and goes out when the turn ends, as the column
// that holds the composer follows the chat's turns.
class OrchestraTurnGlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Project project = rig.storeProject("project-1", "parser");
        // Under Morvane Control, where the orchestration effort is what it says; nothing is made
        // on disk there.
        project.rootPath = ProjectCloner::controlBase() + "/parser-glow-test";
        auto database = SQLiteMetadataStore::open(rig.support() / "morvane.sqlite");
        database->saveProject(project);
        orchestrated = rig.storeChat("chat-1", project, "Fan the parser fixes out",
                                     testing::finishedTurn(SessionID("chat-1")));
        orchestrated.effort = std::string("orchestra");
        orchestrated.auto_ = true;
        database->saveSession(orchestrated);
        plain =
            rig.storeChat("chat-2", project, "Tidy the lexer", testing::finishedTurn(SessionID("chat-2")));
        plain.auto_ = true;
        database->saveSession(plain);
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(rig.settings);
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults, nullptr, nullptr);
        view->resize(900, 600);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }
    void open(const Session& chat) {
        rig.openStoredChat(chat.id);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == chat.id &&
                   !rig.store().openChat().openTranscript().empty() &&
                   view->composer()->situation().hasOpenChat;
        }));
        // The store's own loading of the chat is over before the test moves its turns: a record
        // brought in late would read as a turn of its own.
        testing::processEventsFor(std::chrono::milliseconds(100));
    }
    void setStatus(SessionStatus status) {
        Session record = *rig.store().openSession();
        record.status = status;
        rig.store().setOpenSession(record);
        testing::drainEvents();
        ASSERT_EQ(rig.store().openSession(), record);
    }
    bool glowing() {
        testing::drainEvents();
        return view->composer()->orchestraGlow()->active();
    }

    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    std::unique_ptr<UserDefaults> defaults;
    Session orchestrated, plain;
    std::unique_ptr<SessionDetailView> view;
};

TEST_F(OrchestraTurnGlowTest, TheGlowGoesOutWhenTheOrchestratedTurnEndsAndComesBackWithTheNextChat) {
    open(orchestrated);
    EXPECT_TRUE(glowing()) << "an orchestrated chat glows until a turn of it is over";
    setStatus(SessionStatus::running);
    EXPECT_TRUE(glowing());
    EXPECT_TRUE(view->composer()->runControls()->showsOrchestraGlow());
    setStatus(SessionStatus::awaitingApproval);
    EXPECT_TRUE(glowing()) << "asking for an approval is still the turn";

    setStatus(SessionStatus::awaitingInput);
    EXPECT_FALSE(glowing()) << "the turn is over";
    EXPECT_FALSE(view->composer()->runControls()->showsOrchestraGlow());
    setStatus(SessionStatus::running);
    EXPECT_FALSE(glowing()) << "a later turn of the same opening does not light it again";

    // Another chat, then the orchestrated one again: a fresh opening starts over.
    open(plain);
    EXPECT_FALSE(glowing());
    open(orchestrated);
    EXPECT_TRUE(glowing());
}

TEST_F(OrchestraTurnGlowTest, ATurnThatWasNotOrchestratedLeavesTheGlowAlone) {
    open(plain);
    setStatus(SessionStatus::running);
    setStatus(SessionStatus::awaitingInput);
    // The chat's effort becomes the orchestration one after a plain turn: nothing of it is over.
    Session record = *rig.store().openSession();
    record.effort = std::string("orchestra");
    ASSERT_TRUE(testing::processEventsUntil([&] {
        if (rig.store().openSession() != record) rig.store().setOpenSession(record);
        testing::drainEvents();
        return rig.store().openSession() == record;
    }));
    EXPECT_TRUE(glowing());
}

} // namespace
} // namespace morvane
