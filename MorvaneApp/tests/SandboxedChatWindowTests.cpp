// A newcomer who turns on the container service and a project's "Run sessions in a sandbox
// container", then sends to an agent the default container image has no tool for (it carries
// Claude Code's and Codex's alone): the send is refused in the window with the reason and the way
// out, and no run starts to end in an error. Both composers say it: the new chat's and the open
// chat's.

// g++ 12 takes the sized operator delete of Boost.Asio's coroutine frames for a mismatch with
// their operator new once both are inlined; the pair is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>

#include "Composer/ChatInputField.h"
#include "Composer/KnownProviders.h"
#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerChoices.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/ErrorToast.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"

namespace morvane {
namespace {

using namespace morvane::testing;

const std::string refusal =
    "This chat would run in a sandbox container, and the default container image has no command-line tool "
    "for this agent in it, only Claude Code's and Codex's. Turn off \u201cRun sessions in a sandbox "
    "container\u201d in the project's settings, or set an image there with the agent's command-line tool, "
    "then try again.";

// The project "parser" with its sandbox on, the container service on, Grok Build the default model,
// and one finished chat of it.
struct SandboxedProject {
    ShellTestRig rig;
    Project project;
    Session chat;

    SandboxedProject() {
        project = rig.storeProject("project-1", "parser");
        ProjectSandbox sandbox;
        sandbox.enabled = true;
        project.sandbox = sandbox;
        rig.saveProject(project);
        chat =
            rig.storeChat("chat-1", project, "Why the parser test fails", finishedTurn(SessionID("chat-1")));
        chat.model = "grok-build";
        chat.backend = BackendID::grok;
        rig.saveChat(chat);
        rig.settings.set(std::string(ModelCatalog::defaultModelKey), std::string("grok-build"));
        rig.settings.set(ContainerServiceSettings::serviceEnabledKey, true);
        rig.settings.set(NewChatComposerRules::lastProjectIDKey, std::string("project-1"));
        rig.build();
        rig.load();
    }
};

QPlainTextEdit* editorIn(QWidget& view) {
    auto* input = view.findChild<ChatInputField*>(QStringLiteral("composerInput"));
    return input ? input->editor() : nullptr;
}

TEST(SandboxedChatWithoutAgent, ANewChatIsRefusedWithTheWayOutAndNothingStarts) {
    SandboxedProject f;
    UserDefaults defaults(f.rig.settings);
    auto known = std::make_shared<KnownProviders>(f.rig.graph->providerAvailability());
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* composer = new NewChatComposer(newChatComposerParts(f.rig.sharedStore()), defaults, false,
                                             false, false, &window);
        composer->setKnownProviders(known);
        column->addWidget(composer);
        column->addStretch(1);
        new ErrorToast(f.rig.sharedStore(), &window);
        window.resize(760, 300);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QPlainTextEdit* editor = editorIn(*composer);
        ASSERT_NE(editor, nullptr);
        const std::size_t chatsBefore = f.rig.store().summaries().size();
        QTest::keyClicks(editor, QStringLiteral("Add a login page"));
        QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(processEventsUntil([&] { return f.rig.store().lastError().has_value(); },
                                       std::chrono::seconds(60)));
        EXPECT_EQ(f.rig.store().lastError(), refusal);
        EXPECT_EQ(editor->toPlainText(), QStringLiteral("Add a login page")) << "the message stays";
        EXPECT_EQ(f.rig.store().summaries().size(), chatsBefore) << "no chat was made";
        saveViewPNG(window, "sandboxed-chat-without-agent-new-chat");
    }
    f.rig.tearDown();
}

TEST(SandboxedChatWithoutAgent, AFollowUpIsRefusedWithTheWayOutAndTheMessageStays) {
    SandboxedProject f;
    UserDefaults defaults(f.rig.settings);
    {
        SessionDetailView column(SessionDetailParts{f.rig.sharedStore(), f.rig.store().openChat(),
                                                    f.rig.store().fileLocks(), f.rig.store().shipping(),
                                                    f.rig.store().chats(), f.rig.store().composerTyping(),
                                                    f.rig.store().dashboards()},
                                 defaults);
        auto* toast = new ErrorToast(f.rig.sharedStore(), &column);
        column.resize(1000, 640);
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        f.rig.openStoredChat(f.chat.id);
        SessionComposer* composer = column.composer();
        ASSERT_NE(composer, nullptr);
        ASSERT_TRUE(processEventsUntil([&] { return composer->situation().hasOpenChat; }));
        EXPECT_EQ(composer->openChatCannotRun(), refusal);
        QTest::keyClicks(composer->input()->editor(), QStringLiteral("Now fix the lexer"));
        QTest::keyClick(composer->input()->editor(), Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(processEventsUntil([&] { return f.rig.store().lastError().has_value(); },
                                       std::chrono::seconds(60)));
        EXPECT_EQ(f.rig.store().lastError(), refusal);
        EXPECT_EQ(composer->input()->text(), QStringLiteral("Now fix the lexer"));
        // Over the column's foot, as the main window shows it.
        toast->raise();
        EXPECT_TRUE(processEventsUntil([&] { return toast->isVisible(); }));
        EXPECT_EQ(toast->text()->text().toStdString(), refusal);
        ASSERT_TRUE(f.rig.store().openSession());
        EXPECT_EQ(f.rig.store().openSession()->status, SessionStatus::awaitingInput) << "no run started";
        saveViewPNG(column, "sandboxed-chat-without-agent-follow-up");
    }
    f.rig.tearDown();
}

} // namespace
} // namespace morvane
