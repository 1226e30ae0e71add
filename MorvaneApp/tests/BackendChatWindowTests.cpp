// A chat of every agent the catalogue names, run from the chat column as a user runs it: the
// chat stored over a git repository as an earlier run left it, opened in the real store, a
// prompt typed into the column's composer and sent, the agent's request for leave (when it asks)
// answered with the approval bar's Allow, and the real agent program answering from the tests'
// model stand-in. Each agent is asked for one command, so that its command row shows beside the
// answer.

// g++ 12 takes the sized operator delete of Boost.Asio's coroutine frames for a mismatch with
// their operator new once both are inlined; the pair is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Backends/ACP/ModelAPIStandIns.h"
#include "Backends/ClaudeCode/ClaudeCLITestSupport.h"
#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Backends/Codex/ResponsesAPIStandIn.h"
#include "Composer/ChatInputField.h"
#include "Foundation/UserDefaults.h"
#include "Git/GitTestSupport.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/ApprovalBar.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "Support/SourceTree.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

// Every backend is given the same prompt; the scripted ACP agent reads its first word.
constexpr std::string_view backendChatPrompt = "command to make ran.txt";
constexpr std::string_view backendChatCommand = "touch ran.txt";

std::string backendChatTranscript(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path nodeBinaries() {
    return nodeTestDirectory() / "node_modules" / ".bin";
}
fs::path opencodeBinaries() {
    return nodeTestDirectory().parent_path() / "node-opencode" / "node_modules" / ".bin";
}

// The processes, of any generation, whose environment holds `marker`: what an agent left behind
// outlives its parent, so the process tree alone cannot tell.
std::vector<pid_t> processesMarkedWith(const std::string& marker) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string environ;
        try {
            environ.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue; // the process ended while it was read
        }
        if (environ.find(marker) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

class BackendChatWindowTest;

// One agent of the catalogue: how its chat is stored, what must be installed for it, how the
// process's environment points it at its stand-in with the turn scripted, and what the turn
// shows.
struct BackendChatCase {
    std::string label;
    BackendID backend;
    std::string model;
    fs::path installed;
    std::function<void(BackendChatWindowTest&)> prepare;
    std::string answer;
    // Whether the agent asks leave for the command; the Codex CLI runs it in its own sandbox.
    bool asksLeave;
    bool dark = false;
};

std::ostream& operator<<(std::ostream& out, const BackendChatCase& c) {
    return out << c.label;
}

class BackendChatWindowTest : public ::testing::TestWithParam<BackendChatCase> {
public:
    void SetUp() override {
        const BackendChatCase& c = GetParam();
        if (!fs::exists(c.installed))
            GTEST_SKIP() << c.installed.string() << " is not installed: run `npm ci` in "
                         << nodeTestDirectory().string();
        home = rig.folder.path / "home";
        fs::create_directories(home);
        // Every process the chat starts inherits it, so that what outlives the chat is found.
        marker = "MORVANE_TEST_WINDOW_CHAT=" + rig.folder.path.filename().string();
        environment.set(marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1));
        c.prepare(*this);
        project = storeGitProject(rig, "project-1", "parser");
        chat = storeChat(c);
        rig.build();
        rig.load();
    }

    void TearDown() override {
        view.reset();
        rig.tearDown();
        if (marker.empty()) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!processesMarkedWith(marker).empty() && std::chrono::steady_clock::now() < deadline)
            ::usleep(20'000);
        const std::vector<pid_t> left = processesMarkedWith(marker);
        EXPECT_TRUE(left.empty()) << "left running: " << ::testing::PrintToString(left);
        for (pid_t pid : left)
            ::kill(pid, SIGKILL);
    }

    // The chat as an earlier run left it: no turn yet, the project's checkout its worktree.
    Session storeChat(const BackendChatCase& c) {
        Session session;
        session.id = SessionID("chat-" + c.label);
        session.projectID = project.id;
        session.backend = c.backend;
        session.title = c.label + " chat";
        session.status = SessionStatus::awaitingInput;
        session.worktreePath = project.rootPath;
        session.branch = "main";
        session.model = c.model;
        session.createdAt = session.updatedAt = Date::fromReferenceSeconds(700000000);
        session.transcriptPath = transcriptLocation(rig.transcripts(), session.id).string();
        SessionHeader header;
        header.sessionID = session.id;
        header.backend = c.backend;
        header.worktree = project.rootPath;
        header.createdAt = session.createdAt;
        TranscriptWriter(session.transcriptPath, header).close();
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveSession(session);
        return session;
    }

    // The generic ACP entry's command, as the user configures it.
    void useGenericCommand(const std::string& executable, const std::string& arguments) {
        environment.set(std::string(ACPAgent::genericExecutableEnvironmentKey), executable);
        environment.set(std::string(ACPAgent::genericArgumentsEnvironmentKey), arguments);
    }
    void setAll(const std::map<std::string, std::string>& variables) {
        for (const auto& [name, value] : variables)
            environment.set(name, value);
    }
    void prependPath(const fs::path& folder) {
        const char* path = std::getenv("PATH");
        environment.set("PATH", folder.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    std::optional<SessionSummary> listed() const {
        for (const SessionSummary& row : rig.store().summaries())
            if (row.id == chat.id) return row;
        return std::nullopt;
    }

    // The chat's rows as the column lists them.
    std::vector<TranscriptItem> rows() const {
        std::vector<TranscriptItem> items;
        const TranscriptListView& list = *view->transcript();
        for (int i = 0; i < list.count(); ++i)
            if (const auto* row = list.row(i).valueAs<TranscriptItemRow>()) items.push_back(row->input.item);
        return items;
    }
    std::string answered() const {
        std::string text;
        for (const TranscriptItem& item : rows())
            if (const auto* answer = item.as<TranscriptItem::Assistant>()) text += answer->text + "\n";
        return text;
    }
    // The tool calls, grouped or not, whose input runs `command`.
    std::vector<std::shared_ptr<const ToolCall>> callsRunning(std::string_view command) const {
        std::vector<std::shared_ptr<const ToolCall>> calls;
        auto take = [&](const std::shared_ptr<const ToolCall>& call) {
            if (call && call->input.canonicalString().find(command) != std::string::npos)
                calls.push_back(call);
        };
        for (const TranscriptItem& item : rows()) {
            if (const auto* tool = item.as<TranscriptItem::Tool>()) take(tool->call);
            if (const auto* group = item.as<TranscriptItem::ToolGroup>())
                for (const TranscriptToolEntry& entry : group->calls)
                    take(entry.call);
        }
        return calls;
    }
    std::string describeRows() const {
        std::string out;
        for (const TranscriptItem& item : rows()) {
            out += item.id();
            if (const auto* tool = item.as<TranscriptItem::Tool>(); tool && tool->call)
                out += " " + tool->call->name + " " + tool->call->input.canonicalString();
            out += "\n";
        }
        return out;
    }

    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    gittest::ScopedEnvironment environment;
    std::unique_ptr<MessagesAPIStandIn> messages;
    std::unique_ptr<ResponsesAPIStandIn> responses;
    std::unique_ptr<ChatCompletionsStandIn> completions;
    std::unique_ptr<GeminiAPIStandIn> gemini;
    ShellTestRig rig;
    fs::path home;
    std::string marker;
    Project project;
    Session chat;
    std::unique_ptr<SessionDetailView> view;
};

TEST_P(BackendChatWindowTest, APromptSentFromTheComposerIsAnsweredWithItsCommandRowInTheColumn) {
    const BackendChatCase& c = GetParam();
    const ScopedAppearance appearance(c.dark);
    UserDefaults defaults(rig.settings);
    view = std::make_unique<SessionDetailView>(
        SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                           rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                           rig.store().dashboards()},
        defaults);
    view->resize(1000, 720);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    rig.openStoredChat(chat.id);
    AppStore& store = rig.store();
    SessionComposer* composer = view->composer();
    ASSERT_NE(composer, nullptr);
    ASSERT_TRUE(processEventsUntil([&] {
        return store.openSession() && store.openSession()->id == chat.id && composer->situation().hasOpenChat;
    })) << "the stored chat never opened";

    QTest::keyClicks(composer->input()->editor(), QString::fromStdString(std::string(backendChatPrompt)));
    QTest::keyClick(composer->input()->editor(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(composer->input()->text(), QString()) << "the composer kept the prompt";

    // Answers every request for leave with the bar's Allow, once, as the user would; the bar
    // stays up until the agent hears the answer.
    std::set<std::string> allowed;
    auto answerAndCheck = [&] {
        if (auto* bar = dynamic_cast<ApprovalBar*>(view->approvalBar()); bar && bar->isVisible())
            if (QPushButton* allow = bar->button(QStringLiteral("Allow"));
                allow && allow->isEnabled() && allowed.insert(bar->request().id.rawValue()).second)
                QTest::mouseClick(allow, Qt::LeftButton);
        const std::optional<SessionSummary> row = listed();
        return row && !SessionDetail::isBusy(row->status) &&
               (row->status == SessionStatus::error ||
                (row->disposition && answered().find(c.answer) != std::string::npos));
    };
    ASSERT_TRUE(processEventsUntil(answerAndCheck, std::chrono::seconds(150)))
        << "the turn did not end with the answer; " << store.lastError().value_or("no error") << "; "
        << (listed() ? std::string(listed()->statusLabel()) : std::string("not listed")) << "\nrows:\n"
        << describeRows() << "answered: " << answered();
    ASSERT_NE(answered().find(c.answer), std::string::npos) << "answered: " << answered() << "\ntranscript:\n"
                                                            << backendChatTranscript(chat.transcriptPath);

    EXPECT_FALSE(store.lastError()) << *store.lastError();
    EXPECT_EQ(allowed.size(), c.asksLeave ? 1u : 0u);
    EXPECT_TRUE(fs::exists(fs::path(project.rootPath) / "ran.txt")) << "the command did not run";
    const auto commands = callsRunning(backendChatCommand);
    EXPECT_EQ(commands.size(), 1u) << describeRows();
    EXPECT_FALSE(view->approvalRegion()->isVisible()) << "nothing is pending after the turn";

    // Finishes the rows' fades before the picture.
    clock.advance(std::chrono::milliseconds(500));
    processEventsFor(std::chrono::milliseconds(50));
    saveViewPNG(*view, "BackendChatWindow/" + c.label + (c.dark ? "-dark" : ""));
}

void prepareClaudeCode(BackendChatWindowTest& t) {
    t.messages = std::make_unique<MessagesAPIStandIn>();
    t.messages->script(StandInTurn::toolUse(
        "", StandInToolUse{"toolu_cmd", "Bash",
                           JSONValue::object({{"command", std::string(backendChatCommand)},
                                              {"description", "Make ran.txt"}})}));
    t.messages->script(StandInTurn::text("Claude Code made ran.txt."));
    useStandInForTheCLI(t.environment, *t.messages, t.home, pinnedClaudeCLI());
}

// Both Codex modes, against the Responses stand-in: one sandboxed command, then the answer.
std::function<void(BackendChatWindowTest&)> prepareCodex(std::string answer) {
    return [answer](BackendChatWindowTest& t) {
        t.responses = std::make_unique<ResponsesAPIStandIn>();
        t.responses->script(ResponsesTurn::execCommand({.callID = "call_cmd",
                                                        .command = std::string(backendChatCommand),
                                                        .escalated = false,
                                                        .justification = {}}));
        t.responses->script(ResponsesTurn::text(answer));
        t.setAll(t.responses->cliEnvironment(t.home));
        t.prependPath(nodeBinaries());
    };
}

void prepareOpencode(BackendChatWindowTest& t) {
    t.completions = std::make_unique<ChatCompletionsStandIn>();
    t.completions->script(ModelTurn::calling(
        "bash",
        JSONValue::object({{"command", std::string(backendChatCommand)}, {"description", "Make ran.txt"}})));
    t.completions->script(ModelTurn::says("OpenCode made ran.txt."));
    t.setAll(t.completions->opencodeEnvironment(t.home));
    t.prependPath(opencodeBinaries());
}

void prepareGemini(BackendChatWindowTest& t) {
    t.gemini = std::make_unique<GeminiAPIStandIn>();
    t.gemini->script(ModelTurn::calling(
        "run_shell_command",
        JSONValue::object({{"command", std::string(backendChatCommand)}, {"description", "Make ran.txt"}})));
    t.gemini->script(ModelTurn::says("Gemini made ran.txt."));
    t.setAll(t.gemini->geminiEnvironment(t.home));
    const fs::path script =
        nodeTestDirectory() / "node_modules" / "@google" / "gemini-cli" / "bundle" / "gemini.js";
    t.useGenericCommand(nodeExecutable(), "'" + script.string() + "' --acp");
}

void prepareClaudeAdapter(BackendChatWindowTest& t) {
    t.messages = std::make_unique<MessagesAPIStandIn>();
    // The adapter's SDK also asks a small model about the files changed around the turn; those
    // side requests take the main script.
    for (int i = 0; i < 6; ++i)
        t.messages->script(StandInTurn::text("No changes."));
    t.messages->scriptFor(
        std::string(backendChatPrompt),
        StandInTurn::toolUse("",
                             StandInToolUse{"toolu_cmd", "Bash",
                                            JSONValue::object({{"command", std::string(backendChatCommand)},
                                                               {"description", "Make ran.txt"}})}));
    t.messages->scriptFor(std::string(backendChatPrompt), StandInTurn::text("The adapter made ran.txt."));
    t.setAll(t.messages->cliEnvironment(t.home));
    const fs::path adapter =
        nodeTestDirectory() / "node_modules" / "@zed-industries" / "claude-code-acp" / "dist" / "index.js";
    // As root it refuses to start while IS_SANDBOX is set. The application withholds the keys of
    // its own environment from the agents it starts, so the command line the user configures
    // names the adapter's key (the stand-in's dummy) itself.
    t.useGenericCommand("/usr/bin/env",
                        "-u IS_SANDBOX ANTHROPIC_API_KEY=" + std::string(MessagesAPIStandIn::dummyAPIKey) +
                            " '" + nodeExecutable() + "' '" + adapter.string() + "'");
}

void prepareScriptedAgent(BackendChatWindowTest& t) {
    t.useGenericCommand(nodeExecutable(), "'" + (nodeTestDirectory() / "acp-agent.mjs").string() + "'");
}

std::vector<BackendChatCase> backendChatCases() {
    const fs::path node = nodeTestDirectory() / "node_modules";
    return {
        {"ClaudeCode", BackendID::claudeCode, "claude-opus-5", pinnedClaudeCLI(), prepareClaudeCode,
         "Claude Code made ran.txt.", true},
        {"CodexAppServer", BackendID::codex, std::string(ResponsesAPIStandIn::model),
         nodeBinaries() / "codex", prepareCodex("Codex made ran.txt."), "Codex made ran.txt.", false},
        {"CodexExec", BackendID::codexExec, std::string(ResponsesAPIStandIn::model), nodeBinaries() / "codex",
         prepareCodex("Codex exec made ran.txt."), "Codex exec made ran.txt.", false},
        {"ClaudeCodeACPAdapter", BackendID::acp, "acp-agent",
         node / "@zed-industries" / "claude-code-acp" / "dist" / "index.js", prepareClaudeAdapter,
         "The adapter made ran.txt.", true},
        {"OpenCode", BackendID::opencode, "opencode", opencodeBinaries() / "opencode", prepareOpencode,
         "OpenCode made ran.txt.", true},
        {"GeminiCLI", BackendID::acp, "acp-agent", node / "@google" / "gemini-cli" / "bundle" / "gemini.js",
         prepareGemini, "Gemini made ran.txt.", true},
        {"ScriptedACPAgent", BackendID::acp, "acp-agent", node / "@agentclientprotocol" / "sdk",
         prepareScriptedAgent, "command yes", true, true},
    };
}

INSTANTIATE_TEST_SUITE_P(EveryCatalogueAgent, BackendChatWindowTest, ::testing::ValuesIn(backendChatCases()),
                         [](const ::testing::TestParamInfo<BackendChatCase>& info) {
                             return info.param.label;
                         });

} // namespace
} // namespace morvane
