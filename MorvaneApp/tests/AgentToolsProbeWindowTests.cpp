// The agent tools this computer has, as the real engine's probe finds them and the windows show
// them: the Agents pane's Backend rows, the new chat's model menu and the default model. The
// test's own PATH holds one ACP agent, signed in through its key; no other agent tool is on it.
// And a newcomer who installs a tool as a refused send told them, then tries again.

// g++ 12 takes the sized operator delete of Boost.Asio's coroutine frames for a mismatch with
// their operator new once both are inlined; the pair is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Backends/Codex/CodexCLITestSupport.h"
#include "Composer/ChatInputField.h"
#include "Composer/KnownProviders.h"
#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerChoices.h"
#include "Dashboard/UsageCards.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "Git/GitTestSupport.h"
#include "MorvaneAppRules/QuotaFormat.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/ErrorToast.h"
#include "Settings/AgentsSettingsRules.h"
#include "Settings/SettingsPaneFactories.h"
#include "Shell/StartupTask.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

class AgentToolsProbeWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path tools = rig.folder.path / "tools";
        const fs::path home = rig.folder.path / "home";
        fs::create_directories(tools);
        fs::create_directories(home);
        const fs::path stub = tools / "opencode";
        std::ofstream(stub) << "#!/bin/sh\necho 'opencode 0.0.0-test'\n";
        fs::permissions(stub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        environment.set("PATH", tools.string() + ":/usr/bin:/bin");
        environment.set("HOME", home.string());
        environment.set("XDG_CONFIG_HOME", (home / ".config").string());
        environment.set("XDG_DATA_HOME", (home / ".local" / "share").string());
        for (const char* key :
             {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "GROK_CODE_XAI_API_KEY", "HERMES_API_KEY",
              "NOUS_API_KEY", "CURSOR_API_KEY", "OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_GATEWAY_PASSWORD",
              "MORVANE_ACP_EXECUTABLE", "MORVANE_ACP_ARGUMENTS"})
            environment.set(key, std::nullopt);
        environment.set("OPENCODE_API_KEY", "opencode-test-key");
        rig.build();
    }

    gittest::ScopedEnvironment environment;
    ShellTestRig rig;
};

QString agentRowState(QWidget& row) {
    auto* word = row.findChild<QLabel*>(QStringLiteral("state"));
    return word ? word->text() : QString();
}

QString agentRowName(QWidget& row) {
    const auto labels = row.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    return labels.size() > 1 ? labels[1]->text() : QString();
}

QString composerButtonTitle(QWidget& composer, const char* name) {
    auto* button = composer.findChild<QWidget*>(QLatin1String(name));
    if (!button) return {};
    const auto labels = button->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    return labels.size() > 1 ? labels[1]->text() : QString();
}

TEST_F(AgentToolsProbeWindowTest, EveryCatalogueAgentIsListedAndOnlyTheOneThatRunsIsOffered) {
    UserDefaults defaults(rig.settings);
    SettingsContext context{.store = rig.sharedStore(),
                            .defaults = defaults,
                            .providerAvailability = rig.graph->providerAvailability()};
    std::unique_ptr<QWidget> pane(makeAgentsSettingsTab(context, nullptr));
    pane->resize(640, 1400);
    pane->show();

    auto rows = [&] {
        std::vector<QWidget*> found;
        for (QWidget* row : pane->findChildren<QWidget*>())
            if (row->objectName().startsWith(QStringLiteral("provider-"))) found.push_back(row);
        return found;
    };
    ASSERT_TRUE(processEventsUntil([&] { return !rows().empty(); }, std::chrono::seconds(30)))
        << "the probe never answered";
    struct Row {
        const char* id;
        const char* name;
        const char* state; // empty: whatever this computer has
    };
    const Row expected[] = {
        {"claudeCode", "Claude Code", ""},
        {"codex", "Codex", ""},
        {"grok", "Grok Build", "Not Connected"},
        {"opencode", "OpenCode", "Connected"},
        {"openclaw", "OpenClaw", "Not Connected"},
        {"hermes", "Hermes", "Not Connected"},
        {"cursorAgent", "Cursor Agent", "Not Connected"},
        {"acp", "Custom ACP", "Not Connected"},
    };
    const std::vector<QWidget*> shown = rows();
    ASSERT_EQ(shown.size(), std::size(expected));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(shown[i]->objectName(), QStringLiteral("provider-") + QString::fromUtf8(expected[i].id));
        EXPECT_EQ(agentRowName(*shown[i]), expected[i].name);
        if (*expected[i].state) {
            EXPECT_EQ(agentRowState(*shown[i]), expected[i].state);
        }
    }
    saveViewPNG(*pane, "agent-tools-probe-agents-pane");
    pane.reset();

    // The new chat offers the models of the agents that run and marks the others.
    auto providers = std::make_shared<KnownProviders>(rig.graph->providerAvailability());
    rig.run([](std::shared_ptr<KnownProviders> known) -> boost::asio::awaitable<void> {
        co_await known->probeAll();
    }(providers));
    NewChatComposer composer(newChatComposerParts(rig.sharedStore()), defaults, false, false, false);
    composer.setKnownProviders(providers);
    composer.resize(760, composer.sizeHint().height());
    composer.show();
    ASSERT_TRUE(processEventsUntil([&] {
        return composerButtonTitle(composer, "modelButton") == "Model: OpenCode";
    })) << composerButtonTitle(composer, "modelButton").toStdString();
    auto* menu = composer.findChild<QMenu*>(QStringLiteral("modelMenu"));
    auto* button = composer.findChild<QToolButton*>(QStringLiteral("modelButton"));
    ASSERT_TRUE(menu && button);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return menu->isVisible(); }));
    std::map<std::string, QAction*> byModel;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) byModel[action->data().toString().toStdString()] = action;
    const std::map<std::string, std::string> marked = {{"grok-build", "Grok Build  \u2014 Not installed"},
                                                       {"openclaw", "OpenClaw  \u2014 Not installed"},
                                                       {"hermes", "Hermes  \u2014 Not installed"},
                                                       {"cursor-agent", "Cursor Agent  \u2014 Not installed"},
                                                       {"acp-agent", "Custom ACP  \u2014 Not installed"}};
    for (const auto& [model, text] : marked) {
        SCOPED_TRACE(model);
        ASSERT_TRUE(byModel.contains(model));
        EXPECT_EQ(byModel[model]->text().toStdString(), text);
        EXPECT_FALSE(byModel[model]->isEnabled());
    }
    ASSERT_TRUE(byModel.contains("opencode"));
    EXPECT_TRUE(byModel["opencode"]->isEnabled());
    EXPECT_EQ(byModel["opencode"]->text(), "OpenCode");
    saveViewPNG(*menu, "agent-tools-probe-model-menu");
    menu->hide();

    // The start-up's choice of the default model goes to the agent that runs.
    rig.run(reconcileDefaultModel(rig.sharedStore(), defaults, *rig.graph->providerAvailability()));
    EXPECT_EQ(rig.store().defaultModel(), std::optional<std::string>("opencode"));
    EXPECT_EQ(rig.store().defaultEffort(), std::optional<std::string>("auto"));
}

// The user signed in with the Claude CLI itself, in a terminal: its login is in the CLI's own
// credentials file, the application holds none and no key is set. The window counts it as
// signed in: the Agents pane's Claude row, and the new chat's Claude models, none of them greyed.
TEST_F(AgentToolsProbeWindowTest, ALoginMadeWithTheCLIItselfCountsAsSignedIn) {
    const fs::path claude = pinnedClaudeCLI();
    ASSERT_TRUE(fs::exists(claude)) << claude << " is missing: run npm ci in " << nodeTestDirectory();
    const fs::path tools = rig.folder.path / "tools";
    fs::create_symlink(claude, tools / "claude");
    const fs::path cliHome = rig.folder.path / "home" / ".claude";
    fs::create_directories(cliHome);
    // As the pinned CLI writes it after its own sign-in: 0600, the OAuth login under its key.
    const fs::path file = cliHome / ".credentials.json";
    std::ofstream(file) << R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-test","refreshToken":)"
                        << R"("sk-ant-ort01-test","expiresAt":4102444800000,"scopes":["user:inference",)"
                        << R"("user:profile","user:sessions:claude_code"],"subscriptionType":"max"}})";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

    UserDefaults defaults(rig.settings);
    SettingsContext context{.store = rig.sharedStore(),
                            .defaults = defaults,
                            .providerAvailability = rig.graph->providerAvailability()};
    std::unique_ptr<QWidget> pane(makeAgentsSettingsTab(context, nullptr));
    pane->resize(640, 1400);
    pane->show();
    QWidget* claudeRow = nullptr;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            claudeRow = pane->findChild<QWidget*>(QStringLiteral("provider-claudeCode"));
            return claudeRow && !agentRowState(*claudeRow).isEmpty();
        },
        std::chrono::seconds(30)))
        << "the probe never answered";
    EXPECT_EQ(agentRowState(*claudeRow), "Connected");
    // No sandbox gets the CLI's own login: the row says which chats it serves, and offers the
    // application's sign-in, which the sandboxed chats take.
    auto* note = claudeRow->findChild<QLabel*>(QStringLiteral("loginNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisibleTo(pane.get()));
    EXPECT_EQ(note->text().toStdString(), AgentsSettingsRules::cliLoginNote);
    auto* logIn = claudeRow->findChild<QPushButton*>();
    ASSERT_NE(logIn, nullptr);
    EXPECT_EQ(logIn->text(), QStringLiteral("Log in"));
    EXPECT_EQ(logIn->accessibleName(), QStringLiteral("Log in to Claude Code"));
    for (QWidget* row : pane->findChildren<QWidget*>())
        if (row->objectName().startsWith(QStringLiteral("provider-")) && row != claudeRow) {
            EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("loginNote")), nullptr)
                << row->objectName().toStdString();
        }
    saveViewPNG(*pane, "agent-tools-probe-cli-login-agents-pane");
    pane.reset();

    auto providers = std::make_shared<KnownProviders>(rig.graph->providerAvailability());
    rig.run([](std::shared_ptr<KnownProviders> known) -> boost::asio::awaitable<void> {
        co_await known->probeAll();
    }(providers));
    NewChatComposer composer(newChatComposerParts(rig.sharedStore()), defaults, false, false, false);
    composer.setKnownProviders(providers);
    composer.resize(760, composer.sizeHint().height());
    composer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&composer));
    auto* menu = composer.findChild<QMenu*>(QStringLiteral("modelMenu"));
    auto* button = composer.findChild<QToolButton*>(QStringLiteral("modelButton"));
    ASSERT_TRUE(menu && button);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return menu->isVisible(); }));
    int claudeModels = 0;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() || !action->data().toString().startsWith(QStringLiteral("claude-")))
            continue;
        SCOPED_TRACE(action->data().toString().toStdString());
        ++claudeModels;
        EXPECT_TRUE(action->isEnabled());
        EXPECT_FALSE(action->text().contains(QStringLiteral("Not signed in")))
            << action->text().toStdString();
    }
    EXPECT_GT(claudeModels, 0);
    saveViewPNG(*menu, "agent-tools-probe-cli-login-model-menu");
    menu->hide();

    // The home page's usage card waits for the figures instead of asking the user to sign in.
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    auto* card = new QuotaCard(rig.sharedStore(), rig.store().dashboards(), "Usage", &host);
    card->setKnownProviders(providers);
    column->addWidget(card);
    host.resize(380, 240);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    drainEvents();
    ASSERT_NE(card->message(), nullptr);
    EXPECT_EQ(card->message()->text().toStdString(), UsageCardRules::waitingText);
    EXPECT_NE(card->message()->text().toStdString(), UsageCardRules::signedOutText);
    saveViewPNG(host, "agent-tools-probe-cli-login-usage-card");
    EXPECT_NE(gittest::readFile(file).find("sk-ant-ort01-test"), std::string::npos)
        << "the CLI's own login is left as the CLI wrote it";
}

// The model menu's rows by model, the menu opened from its button as the user would.
std::map<std::string, QString> openedModelRows(QWidget& composer) {
    auto* menu = composer.findChild<QMenu*>(QStringLiteral("modelMenu"));
    auto* button = composer.findChild<QToolButton*>(QStringLiteral("modelButton"));
    std::map<std::string, QString> rows;
    if (!menu || !button) return rows;
    QTest::mouseClick(button, Qt::LeftButton);
    if (!processEventsUntil([&] { return menu->isVisible(); })) return rows;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) rows[action->data().toString().toStdString()] = action->text();
    return rows;
}

void closeModelMenu(QWidget& composer) {
    if (auto* menu = composer.findChild<QMenu*>(QStringLiteral("modelMenu"))) menu->hide();
}

// No agent tool on PATH: the send is refused with the way out. The user installs the Claude CLI
// and presses send again, with the application still running: the chat starts and the model menu
// stops calling the tool missing. A tool the Agents pane finds later counts for the composer too.
TEST(AgentToolInstalledWhileRunning, ASendRefusedForAMissingToolGoesOnceItIsInstalled) {
    const fs::path claude = pinnedClaudeCLI();
    const fs::path codex = pinnedCodexCLI();
    ASSERT_TRUE(fs::exists(claude) && fs::exists(codex))
        << claude << " is missing: run npm ci in " << nodeTestDirectory();
    ShellTestRig rig;
    MessagesAPIStandIn standIn;
    standIn.script(StandInTurn::text("The lexer drops the last token."));
    gittest::ScopedEnvironment environment;
    const fs::path tools = rig.folder.path / "tools";
    fs::create_directories(tools);
    for (const char* key : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY", "MORVANE_ACP_EXECUTABLE"})
        environment.set(key, std::nullopt);
    // The folder the user's install puts the tool in leads PATH; it starts empty, and the rest of
    // PATH holds no agent tool (node is there, as it is for anyone who ran npm).
    useStandInForTheCLI(environment, standIn, rig.folder.path / "home", tools / "claude");
    const Project project = storeGitProject(rig, "project-1", "parser");
    rig.settings.set(NewChatComposerRules::lastProjectIDKey, std::string("project-1"));
    rig.build();
    rig.load();
    UserDefaults defaults(rig.settings);
    auto known = std::make_shared<KnownProviders>(rig.graph->providerAvailability());
    known->setOnChange([&](const std::vector<ProviderStatus>& statuses) {
        settleDefaultModel(rig.store(), defaults, statuses);
    });
    // The start-up's probe finds no tool.
    rig.run(reconcileDefaultModel(rig.sharedStore(), defaults, *known), std::chrono::seconds(60));
    const std::string claudeMissing =
        "The Claude Code CLI is not installed on this computer. Install it with "
        "\u201cnpm install -g @anthropic-ai/claude-code\u201d in a terminal, then "
        "try again.";
    {
        // The composer as the window holds it, with the store's message over the column's foot.
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* composerView = new NewChatComposer(newChatComposerParts(rig.sharedStore()), defaults, false,
                                                 false, false, &window);
        NewChatComposer& composer = *composerView;
        composer.setKnownProviders(known);
        column->addWidget(composerView);
        column->addStretch(1);
        new ErrorToast(rig.sharedStore(), &window);
        window.resize(760, 300);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::string model = rig.store().defaultModel().value_or("");
        ASSERT_FALSE(model.empty());

        auto* input = composer.findChild<ChatInputField*>(QStringLiteral("composerInput"));
        ASSERT_NE(input, nullptr);
        QTest::keyClicks(input->editor(), QStringLiteral("Why does the parser test fail?"));
        QTest::keyClick(input->editor(), Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(processEventsUntil([&] { return rig.store().lastError().has_value(); },
                                       std::chrono::seconds(60)));
        EXPECT_EQ(rig.store().lastError(), claudeMissing);
        EXPECT_EQ(input->text(), QStringLiteral("Why does the parser test fail?")) << "the message stays";
        EXPECT_FALSE(rig.store().openSession());
        std::map<std::string, QString> rows = openedModelRows(composer);
        ASSERT_TRUE(rows.contains(model));
        EXPECT_TRUE(rows[model].endsWith(QStringLiteral("Not installed"))) << rows[model].toStdString();
        saveViewPNG(*composer.findChild<QMenu*>(QStringLiteral("modelMenu")),
                    "install-then-try-again-refused-menu");
        closeModelMenu(composer);
        saveViewPNG(window, "install-then-try-again-refused");
        closeModelMenu(composer);

        // Installed as the refusal said: the same press now starts the chat.
        rig.store().setLastError(std::nullopt);
        fs::create_symlink(claude, tools / "claude");
        QTest::keyClick(input->editor(), Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(
            processEventsUntil([&] { return !standIn.messageRequests().empty(); }, std::chrono::seconds(90)))
            << "the chat did not start: " << rig.store().lastError().value_or("");
        EXPECT_NE(standIn.messageRequests().front().body.find("Why does the parser test fail?"),
                  std::string::npos);
        EXPECT_TRUE(processEventsUntil([&] { return input->text().isEmpty(); }));
        rows = openedModelRows(composer);
        EXPECT_FALSE(rows[model].contains(QStringLiteral("Not installed"))) << rows[model].toStdString();
        saveViewPNG(*composer.findChild<QMenu*>(QStringLiteral("modelMenu")),
                    "install-then-try-again-started-menu");
        closeModelMenu(composer);
        saveViewPNG(window, "install-then-try-again-started");
        closeModelMenu(composer);

        // A tool installed next is found by the Agents pane's probe, and the composer follows it.
        const std::string codexModel = "gpt-5.5";
        rows = openedModelRows(composer);
        ASSERT_TRUE(rows.contains(codexModel)) << "no Codex model in the menu";
        EXPECT_TRUE(rows[codexModel].endsWith(QStringLiteral("Not installed")));
        closeModelMenu(composer);
        fs::create_symlink(codex, tools / "codex");
        SettingsContext context{.store = rig.sharedStore(),
                                .defaults = defaults,
                                .providerAvailability = rig.graph->providerAvailability(),
                                .knownProviders = known};
        std::unique_ptr<QWidget> pane(makeAgentsSettingsTab(context, nullptr));
        pane->resize(640, 1400);
        pane->show();
        ASSERT_TRUE(processEventsUntil(
            [&] {
                auto* row = pane->findChild<QWidget*>(QStringLiteral("provider-codex"));
                return row && agentRowState(*row) == QStringLiteral("Unauthenticated");
            },
            std::chrono::seconds(60)))
            << "the Agents pane did not find Codex";
        rows = openedModelRows(composer);
        EXPECT_FALSE(rows[codexModel].contains(QStringLiteral("Not installed")))
            << rows[codexModel].toStdString();
        saveViewPNG(*composer.findChild<QMenu*>(QStringLiteral("modelMenu")),
                    "install-then-try-again-pane-probed-menu");
        saveViewPNG(*pane, "install-then-try-again-agents-pane");
        closeModelMenu(composer);
        EXPECT_TRUE(processEventsUntil(
            [&] { return rig.store().openSession() && !SessionDetail::isBusy(&*rig.store().openSession()); },
            std::chrono::seconds(60)));
    }
    rig.tearDown();
}

} // namespace
} // namespace morvane
