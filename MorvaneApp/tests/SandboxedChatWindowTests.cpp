// A newcomer who turns on the container service and a project's "Run sessions in a sandbox
// container", then sends. To Claude Code the chat is made and answered by the CLI the default
// container image carries, inside the chat's own container, in the real application under a
// private X server, its prompt found through AT-SPI. To an agent the image has no tool for (it
// carries Claude Code's and Codex's alone) the send is refused in the window with the reason and
// the way out, and no run starts to end in an error; both composers say it: the new chat's and the
// open chat's.

// g++ 12 takes the sized operator delete of Boost.Asio's coroutine frames for a mismatch with
// their operator new once both are inlined; the pair is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Composer/ChatInputField.h"
#include "Composer/KnownProviders.h"
#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerChoices.h"
#include "Containers/DefaultImageLayout.h"
#include "Foundation/UserDefaults.h"
#include "Git/GitTestSupport.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Containers/LinuxContainerEngine.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Session/SessionRunPolicy.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"
#include "QtSupport/DetailColumnParts.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/ErrorToast.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "TranscriptRows/EventRowViews.h"
#include "TranscriptRows/RowPieces.h"
#include "Widgets/AnimationTimer.h"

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
        SessionDetailView column(detailColumnParts(f.rig), defaults);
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

// The shown status rows of the open chat's transcript whose text is `text`.
std::vector<StatusLabelRow*> shownStatusRows(QWidget& root, const std::string& text) {
    std::vector<StatusLabelRow*> rows;
    for (QWidget* widget : root.findChildren<QWidget*>())
        if (auto* row = dynamic_cast<StatusLabelRow*>(widget);
            row && row->isVisibleTo(&root) && row->text().toStdString() == text)
            rows.push_back(row);
    return rows;
}

// The row's text label, and how high its whole text is at the label's width.
ClampedLabel* textLabelOf(StatusLabelRow& row) {
    for (QLabel* label : row.findChildren<QLabel*>())
        if (auto* text = dynamic_cast<ClampedLabel*>(label)) return text;
    return nullptr;
}
int wholeTextHeight(const ClampedLabel& label) {
    return plainTextHeight(label.text(), label.font(), label.contentsRect().width());
}

// A user signed in with the Claude CLI itself in a terminal and never with the application, in
// the project "parser" with its sandbox on: a chat sent there ends at its start with the sentence
// that says what to do, before any container starts, and the row shows all of it.
TEST(SandboxedChatWithTheCLIsLoginOnly, TheChatEndsAtItsStartSayingToLogInWithMorvane) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    const std::filesystem::path home = rig.folder.path / "home";
    std::filesystem::create_directories(home / ".claude");
    gittest::ScopedEnvironment environment;
    environment.set("HOME", home.string());
    environment.set("XDG_DATA_HOME", (home / ".local" / "share").string());
    environment.set("ANTHROPIC_API_KEY", std::nullopt);
    // As the pinned CLI writes it after its own sign-in.
    const std::filesystem::path cliFile = home / ".claude" / ".credentials.json";
    const std::string cliLogin =
        R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-test","refreshToken":"sk-ant-ort01-test",)"
        R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile","user:sessions:claude_code"],)"
        R"("subscriptionType":"max"}})";
    std::ofstream(cliFile) << cliLogin;
    Project project = rig.storeProject("project-1", "parser");
    project.sandbox = ProjectSandbox{.enabled = true};
    rig.saveProject(project);
    const Session chat =
        rig.storeChat("chat-1", project, "Why the parser test fails", finishedTurn(SessionID("chat-1")));
    rig.settings.set(ContainerServiceSettings::serviceEnabledKey, true);
    rig.build();
    rig.load();
    const std::string sentence(SessionRunPolicy::cliLoginOnlySandboxRefusal);
    UserDefaults defaults(rig.settings);
    {
        SessionDetailView column(detailColumnParts(rig), defaults);
        column.resize(900, 640);
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        rig.openStoredChat(chat.id);
        SessionComposer* composer = column.composer();
        ASSERT_NE(composer, nullptr);
        ASSERT_TRUE(processEventsUntil([&] { return composer->situation().hasOpenChat; }));
        QTest::keyClicks(composer->input()->editor(), QStringLiteral("Now fix the lexer"));
        QTest::keyClick(composer->input()->editor(), Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(processEventsUntil([&] { return !shownStatusRows(column, sentence).empty(); },
                                       std::chrono::seconds(60)))
            << "the chat never said why it cannot run; " << rig.store().lastError().value_or("no error");
        ASSERT_TRUE(processEventsUntil([&] {
            return rig.store().openSession() && !SessionDetail::isBusy(rig.store().openSession()->status);
        }));
        const std::vector<StatusLabelRow*> rows = shownStatusRows(column, sentence);
        ASSERT_EQ(rows.size(), 1u);
        ClampedLabel* text = textLabelOf(*rows.front());
        ASSERT_NE(text, nullptr);
        EXPECT_GE(text->height(), wholeTextHeight(*text)) << "the sentence is cut";
        // Its one error: no agent started, and no container either.
        std::vector<std::string> errors;
        bool agentStarted = false;
        for (const AgentEvent& event : TranscriptReader(chat.transcriptPath).read().events) {
            if (const auto* error = event.kind.payloadIf<kind::Error>()) errors.push_back(error->message);
            agentStarted = agentStarted || event.kind.is<kind::SessionStarted>();
        }
        EXPECT_EQ(errors, std::vector<std::string>{sentence});
        EXPECT_FALSE(agentStarted);
        std::error_code error;
        const std::filesystem::path instances = LinuxContainerEngine::defaultStorageRoot() / "instances";
        EXPECT_TRUE(!std::filesystem::exists(instances, error) || std::filesystem::is_empty(instances, error))
            << instances;
        // The rows' fades finished.
        clock.advance(std::chrono::milliseconds(500));
        drainEvents();
        saveViewPNG(column, "sandboxed-chat-cli-login-only");
    }
    EXPECT_EQ(gittest::readFile(cliFile), cliLogin) << "the CLI's own login is left as it was";
    rig.tearDown();
}

// The engine's words for an image with no `node` in it, as a sandboxed chat's transcript shows
// them in a column no wider than the window's least: all of them, the advice at their end too.
TEST(SandboxedChatErrors, AnImageWithoutNodeIsSaidWholeInLinuxsOwnTerms) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    Project project = rig.storeProject("project-1", "parser");
    project.sandbox = ProjectSandbox{.enabled = true, .image = std::string("docker.io/library/debian:12")};
    rig.saveProject(project);
    const std::string said = ContainerError::startFailed(LinuxContainerEngine::controlBridgeMissingText(
                                                             "docker.io/library/debian:12"))
                                 .description();
    std::vector<AgentEvent> events = finishedTurn(SessionID("chat-1"));
    events.pop_back();
    events.push_back(agentEvent(SessionID("chat-1"), kind::Error{AgentError{.message = said}}));
    events.push_back(agentEvent(SessionID("chat-1"),
                                kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::errored}}));
    const Session chat = rig.storeChat("chat-1", project, "Why the parser test fails", events);
    rig.build();
    rig.load();
    UserDefaults defaults(rig.settings);
    {
        SessionDetailView column(detailColumnParts(rig), defaults);
        column.resize(720, 640);
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        rig.openStoredChat(chat.id);
        ASSERT_TRUE(processEventsUntil([&] { return !shownStatusRows(column, said).empty(); }))
            << "the error row never showed";
        const std::vector<StatusLabelRow*> rows = shownStatusRows(column, said);
        ASSERT_EQ(rows.size(), 1u);
        ClampedLabel* text = textLabelOf(*rows.front());
        ASSERT_NE(text, nullptr);
        const int lineHeight = QFontMetrics(text->font()).lineSpacing();
        ASSERT_GT(wholeTextHeight(*text), 3 * lineHeight)
            << "the text should need more than three lines here";
        EXPECT_GE(text->height(), wholeTextHeight(*text)) << "the error is cut";
        EXPECT_NE(said.find("add Node.js and that file to your own image."), std::string::npos) << said;
        for (const char* foreign : {"VM", "vsock", "registry.trelbo.dev"})
            EXPECT_EQ(said.find(foreign), std::string::npos) << foreign;
        // The rows' fades finished.
        clock.advance(std::chrono::milliseconds(500));
        drainEvents();
        saveViewPNG(column, "sandboxed-chat-image-without-node");
    }
    rig.tearDown();
}

// The application over the ordinary project "parser" with "Run sessions in a sandbox container" on
// and no image of its own: its chats run on the default image, here the one built for this tree,
// and no registry is asked whether it moved. The agent reaches the vendor through the token proxy,
// the one way out of a container here: the test's network is loopback alone.
class SandboxedChatAnswers : public AccessibleAppTest {
protected:
    void SetUp() override {
        const std::filesystem::path image = defaultImageLayout();
        ASSERT_FALSE(image.empty());
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        const auto store = SQLiteMetadataStore::open(database);
        std::vector<Project> projects = store->loadProjects();
        ASSERT_EQ(projects.size(), 1u);
        projects[0].sandbox = ProjectSandbox{.enabled = true};
        store->saveProject(projects[0]);
        std::ofstream(root / "xdg" / "config" / "Morvane" / "settings.json")
            << R"({"morvane.home.lastProjectID": "project-1", "morvane.container.serviceEnabled": true, )"
            << R"("morvane.container.autoCheckImageUpdates": false, "morvane.claude.tokenProxy": true})";
        environment["MORVANE_DEFAULT_IMAGE_LAYOUT"] = image.string();
        environment["ANTHROPIC_PROXY_UPSTREAM"] = standIn.baseURL();
    }

    std::string column(const std::string& name) const {
        std::string value = sql("SELECT coalesce(" + name + ", '') FROM session;");
        return value.substr(0, value.find('\n'));
    }
};

TEST_F(SandboxedChatAnswers, AChatSentFromTheComposerIsAnsweredByTheImagesCLIInItsContainer) {
    const std::string answer = "The lexer drops the last token.";
    standIn.script(StandInTurn::text(answer));
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    ASSERT_NO_FATAL_FAILURE(sendNewChat(*application, window, "Why does the parser test fail?"));

    ASSERT_TRUE(holdsWithin(
        [&] {
            const std::string transcript = column("transcript_path");
            return !transcript.empty() && fileText(transcript).find(answer) != std::string::npos;
        },
        appBound))
        << "the chat was never answered\n"
        << sql("SELECT title, status FROM session;") << fileText(column("transcript_path")) << app.output();
    // Asked from inside the container: the run's system prompt says where it runs.
    const std::vector<StandInRequest> asked = standIn.messageRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].body.find("you are running inside a Linux container sandbox"), std::string::npos)
        << "the chat did not run in its container";
    // The answer is drawn in the chat's transcript, which shows no accessible text: the shot shows
    // it once the turn has ended in the window.
    EXPECT_TRUE(client->gone(*application, {"Stop", "push button"}, appBound))
        << "the window still shows the turn running\n"
        << client->describe(*application);
    shot("answered");

    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
