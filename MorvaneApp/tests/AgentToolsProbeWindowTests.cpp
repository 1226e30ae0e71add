// The agent tools this computer has, as the real engine's probe finds them and the windows show
// them: the Agents pane's Backend rows, the new chat's model menu and the default model. The
// test's own PATH holds one ACP agent, signed in through its key; no other agent tool is on it.

// g++ 12 takes the sized operator delete of Boost.Asio's coroutine frames for a mismatch with
// their operator new once both are inlined; the pair is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Composer/KnownProviders.h"
#include "Composer/NewChatComposer.h"
#include "Foundation/UserDefaults.h"
#include "Git/GitTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Settings/SettingsContext.h"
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
    NewChatComposer composer(rig.sharedStore(), defaults, false, false, false);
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

} // namespace
} // namespace morvane
