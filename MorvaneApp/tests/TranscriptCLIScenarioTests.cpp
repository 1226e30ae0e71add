// One chat on the pinned Claude Code CLI, scripted through the vendor stand-in, drawn row by row:
// an answer in markdown, shell commands, a commit, a written file, a subagent with turns of its
// own and a host command that names the application's API key. What the transcript shows is
// checked on the widgets that stand for each row.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QStyleFactory>
#include <QTest>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GroupCards/SubagentCard.h"
#include "HostCards/HostExecToolCard.h"
#include "Markdown/CopyButton.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/Markdown.h"
#include "MorvaneAppRules/SubagentRules.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "Theme/ThemeQt.h"
#include "TranscriptRows/ToolCallRow.h"
#include "TranscriptScenarioSupport.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "WorkCards/GitBlockCard.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;

// A key in the shape of the vendor's, in the application's own environment only.
constexpr std::string_view fakeKey = "sk-ant-scenario-fake-7f3a9c";
constexpr std::string_view subagentMarker = "[scenario-subagent]";
constexpr std::string_view hostExecTool = "mcp__morvane__host_exec";

const std::string findingsAnswer =
    "# Findings\n"
    "\n"
    "- The lexer drops the last token\n"
    "- The parser test is right\n"
    "\n"
    "| File | Lines |\n"
    "|---|--:|\n"
    "| lexer.c | 120 |\n"
    "| parser.c | 300 |\n"
    "\n"
    "```sh\n"
    "make test\n"
    "./parser --check lexer.c\n"
    "```\n"
    "\n"
    "See [the guide](https://example.com/guide) and not [this](javascript:alert(1)).";
const std::string findingsCode = "make test\n./parser --check lexer.c";

JSONValue object(std::initializer_list<std::pair<const char*, std::string>> members) {
    JSONObject o;
    for (const auto& [key, value] : members)
        o.set(key, JSONValue(value));
    return JSONValue(std::move(o));
}

class TranscriptCLIScenario : public TranscriptScenarioTest {
protected:
    void SetUp() override {
        TranscriptScenarioTest::SetUp();
        if (HasFatalFailure()) return;
        processEnvironment.set("ANTHROPIC_API_KEY", std::string(fakeKey));
        stage("lexer.c", "int lex(void) { return 0; }\n");

        standIn.script(
            StandInTurn::toolUse("Listing the worktree.",
                                 {"toolu_ls", "Bash", object({{"command", "ls"}, {"description", "List"}})}));
        standIn.script(StandInTurn::toolUse(
            "Committing the staged lexer.",
            {"toolu_commit", "Bash",
             object({{"command", R"(git commit -m "Subject" -m "- body")"}, {"description", "Commit"}})}));
        standIn.script(StandInTurn::toolUse(
            "Writing the notes.",
            {"toolu_write", "Write",
             object({{"file_path", (worktree / "notes.md").string()}, {"content", "# Notes\n"}})}));
        // In the foreground: the CLI runs subagents in the background unless told otherwise, and
        // would then take one more turn to hear that it finished.
        JSONValue task =
            object({{"description", "Survey the sources"},
                    {"prompt", std::string(subagentMarker) + " List the worktree and report what it holds."},
                    {"subagent_type", "general-purpose"}});
        JSONObject taskInput = *task.objectValue();
        taskInput.set("run_in_background", JSONValue(false));
        standIn.script(StandInTurn::toolUse("Handing the survey to a subagent.",
                                            {"toolu_agent", "Agent", JSONValue(std::move(taskInput))}));
        standIn.script(StandInTurn::toolUse("Checking the host.",
                                            {"toolu_host", std::string(hostExecTool),
                                             object({{"command", "echo $HOME $ANTHROPIC_API_KEY"},
                                                     {"reason", "Show where host commands run"}})}));
        standIn.script(StandInTurn::text(findingsAnswer));

        standIn.scriptFor(
            std::string(subagentMarker),
            StandInTurn::toolUse(
                "Looking at the files.",
                {"toolu_sub_ls", "Bash", object({{"command", "ls -a"}, {"description", "List all"}})}));
        standIn.scriptFor(std::string(subagentMarker),
                          StandInTurn::text("The worktree holds README.md, lexer.c and notes.md."));
    }

    RecordingUrlOpener opener;
};

const TranscriptItem* itemOfCall(const std::vector<TranscriptItem>& items, const std::string& id) {
    for (const TranscriptItem& item : items)
        if (const auto* tool = item.as<TranscriptItem::Tool>(); tool && tool->call->toolCallID == id)
            return &item;
    return nullptr;
}

const TranscriptItem::Tool* toolNamed(const std::vector<TranscriptItem>& items, const std::string& id) {
    const TranscriptItem* item = itemOfCall(items, id);
    return item ? item->as<TranscriptItem::Tool>() : nullptr;
}

template <class W> W* firstOf(QWidget& root) {
    const auto all = root.findChildren<W*>();
    return all.isEmpty() ? nullptr : all.front();
}

TEST_F(TranscriptCLIScenario, EveryRowOfARealChatDrawsAsItsKindAndNoCardShowsTheKey) {
    const std::vector<AgentEvent> events = runTurn("Why does the parser test fail?");
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().kind.is<kind::RunFinished>());
    EXPECT_EQ(standIn.remainingTurns(), 0u) << "every scripted turn was asked for";
    EXPECT_TRUE(fs::exists(worktree / "notes.md")) << "the approved write ran";
    std::vector<std::string> approved;
    for (const ApprovalRequest& request : asked)
        approved.push_back(request.toolName + ": " + request.title);
    EXPECT_EQ(approved, (std::vector<std::string>{"Bash: Commit: Subject",
                                                  "Write: Write: " + (worktree / "notes.md").string()}))
        << "only the commit and the write waited for the user; listing files never does";

    const std::vector<TranscriptItem> items = project(events);
    TranscriptRowContext context{worktree.string(), repo.string(), false};
    std::map<std::string, TranscriptRouteKind> kinds;
    for (const TranscriptItem& item : items)
        kinds[item.id()] = routeTranscriptRow(item, context).kind();

    // The answer, with its table as a block of its own.
    const TranscriptItem* answerItem = nullptr;
    for (const TranscriptItem& item : items)
        if (const auto* a = item.as<TranscriptItem::Assistant>(); a && a->text.starts_with("# Findings"))
            answerItem = &item;
    ASSERT_NE(answerItem, nullptr);
    EXPECT_EQ(kinds[answerItem->id()], TranscriptRouteKind::assistant);
    const markdown::Blocks blocks =
        markdown::parseUncached(answerItem->as<TranscriptItem::Assistant>()->text);
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [](const markdown::Block& b) {
        return b.kind == markdown::Block::Kind::table && b.rows.size() == 3;
    }));

    struct Expected {
        const char* call;
        TranscriptRouteKind kind;
    };
    for (const Expected& e : {Expected{"toolu_ls", TranscriptRouteKind::toolCall},
                              Expected{"toolu_commit", TranscriptRouteKind::gitCommit},
                              Expected{"toolu_write", TranscriptRouteKind::toolCall},
                              Expected{"toolu_agent", TranscriptRouteKind::subagent},
                              Expected{"toolu_host", TranscriptRouteKind::hostExec}}) {
        const TranscriptItem::Tool* tool = toolNamed(items, e.call);
        ASSERT_NE(tool, nullptr) << e.call << " is no row of its own";
        EXPECT_TRUE(tool->finished) << e.call;
        EXPECT_EQ(kinds[itemOfCall(items, e.call)->id()], e.kind) << e.call;
    }
    const TranscriptItem::Tool* agent = toolNamed(items, "toolu_agent");
    ASSERT_FALSE(agent->children.empty()) << "the subagent's own turns nest under its call";
    ASSERT_NE(agent->result, nullptr);
    bool childRan = false;
    for (const TranscriptItem& child : agent->children)
        if (const auto* tool = child.as<TranscriptItem::Tool>())
            childRan |= tool->call->toolCallID == "toolu_sub_ls";
    EXPECT_TRUE(childRan) << "the subagent's own call is one of its children";
    EXPECT_NE(TranscriptDisplay::resultText(agent->result->content).find("lexer.c and notes.md"),
              std::string::npos)
        << "the subagent's report is the call's result";

    // Drawn, light and dark.
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        TranscriptScenarioWindow window;
        std::map<std::string, QWidget*> drawn;
        for (const TranscriptItem& item : items)
            if (QWidget* row = drawTranscriptItem(item, {context}, window.content())) {
                window.add(row);
                drawn[item.id()] = row;
            }
        // Opened as a reader would open them: the subagent onto its steps, the host card onto
        // its breakdown and output, each tool row onto its output.
        auto* hostCard = dynamic_cast<HostExecToolCard*>(drawn[itemOfCall(items, "toolu_host")->id()]);
        ASSERT_NE(hostCard, nullptr);
        ASSERT_TRUE(hostCard->canExpand());
        hostCard->setExpanded(true);
        for (ToolCallRow* row : window.window().findChildren<ToolCallRow*>())
            row->setExpanded(true);
        if (auto* card = dynamic_cast<SubagentCard*>(drawn[itemOfCall(items, "toolu_agent")->id()]))
            card->setViewState({true, RevealMore::step});
        window.show();
        saveViewPNG(window.window(), std::string("TranscriptCLIScenario/chat-") + (dark ? "dark" : "light"));

        auto* git = dynamic_cast<GitBlockCard*>(drawn[itemOfCall(items, "toolu_commit")->id()]);
        ASSERT_NE(git, nullptr);
        ASSERT_NE(git->subjectLabel(), nullptr);
        EXPECT_EQ(git->subjectLabel()->text(), "Subject");
        ASSERT_NE(git->body(), nullptr);
        EXPECT_FALSE(git->body()->isHidden());
        EXPECT_EQ(git->body()->markdown(), "- body");
        EXPECT_EQ(git->body()->blockText(0), "\u2022  body") << "the body is drawn as markdown";
        ASSERT_FALSE(git->outputRow()->isHidden()) << "git's own output is shown";
        EXPECT_TRUE(git->outputLabel()->fullText().contains("Subject"))
            << git->outputLabel()->fullText().toStdString();
        EXPECT_TRUE(git->outputLabel()->fullText().contains("1 file changed"));

        auto* subagent = dynamic_cast<SubagentCard*>(drawn[itemOfCall(items, "toolu_agent")->id()]);
        ASSERT_NE(subagent, nullptr);
        EXPECT_EQ(subagent->state(), SubagentRunState::done);
        EXPECT_TRUE(subagent->expandable());
        EXPECT_FALSE(subagent->inputs().children.empty());

        for (const char* call : {"toolu_ls", "toolu_write"}) {
            auto* row = dynamic_cast<ToolCallRow*>(drawn[itemOfCall(items, call)->id()]);
            ASSERT_NE(row, nullptr) << call;
            EXPECT_FALSE(row->toolSymbol().isEmpty()) << call;
        }

        auto* markdown = dynamic_cast<MarkdownText*>(drawn[answerItem->id()]);
        ASSERT_NE(markdown, nullptr);
        int codeBlock = -1;
        for (int b = 0; b < markdown->blockCount(); ++b)
            if (markdown->blockText(b) == QString::fromStdString(findingsCode)) codeBlock = b;
        ASSERT_GE(codeBlock, 0) << "the fence is a block of its own";
        if (!dark) {
            // The code block's copy button: exactly the code, nothing around it.
            QGuiApplication::clipboard()->setText("before");
            QTest::mouseMove(markdown, markdown->blockRect(codeBlock).center());
            CopyAffordance* affordance = markdown->copyAffordance();
            ASSERT_TRUE(affordance->hovering());
            QTest::mouseClick(affordance->button(), Qt::LeftButton);
            EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), findingsCode);

            // Every link of the answer, clicked: only the web one leaves.
            std::set<std::string> links;
            for (int y = 0; y < markdown->height(); y += 2)
                for (int x = 0; x < markdown->width(); x += 4) {
                    const QString link = markdown->linkAt({x, y});
                    if (link.isEmpty() || links.contains(link.toStdString())) continue;
                    links.insert(link.toStdString());
                    QTest::mouseClick(markdown, Qt::LeftButton, {}, QPoint(x, y));
                }
            std::vector<std::string> opened;
            for (const QUrl& url : opener.opened)
                opened.push_back(url.toString().toStdString());
            EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/guide"});
        }

        // The host card expands the home folder but leaves the key's reference as written.
        const QStringList texts = everyText(window.window());
        const QString all = texts.join('\n');
        EXPECT_FALSE(all.contains(QString::fromUtf8(fakeKey.data(), qsizetype(fakeKey.size()))))
            << "the application's key reached a card";
        EXPECT_TRUE(
            all.contains(QString::fromStdString(std::string(std::getenv("HOME")) + " $ANTHROPIC_API_KEY")))
            << all.toStdString();
    }
}

} // namespace
} // namespace morvane
