// The question bar on the pinned Claude Code CLI: the agent, scripted through the vendor
// stand-in, asks a single- and a multiple-choice question; the request reaches the application's
// store as the open chat's pending approval, is answered by clicks on the bar over the store's
// own answer operation, and the CLI hands the answers back to the model in the tool's result.

// g++ 12 takes the sized operator delete of Boost.Asio's coroutine frames for a mismatch with
// their operator new once both are inlined; the pair is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Backends/ClaudeCode/ClaudeCLITestSupport.h"
#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Foundation/StoreOwned.h"
#include "Git/GitTestSupport.h"
#include "MorvaneAppRules/QuestionBarRules.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/ApprovalResponder.h"
#include "SessionDetailView/AskUserQuestionBar.h"
#include "TranscriptScenarioSupport.h"
#include "Widgets/SymbolIcons.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

// The text of the tool result for `toolUseID` in the request's last user message, whichever form
// its content took; nothing when that message holds no such result.
std::optional<std::string> toolResultText(const StandInRequest& request, const std::string& toolUseID) {
    const JSONValue* message = request.lastMessage();
    const JSONValue* content = message ? (*message)["content"] : nullptr;
    const JSONArray* blocks = content ? content->arrayValue() : nullptr;
    if (!blocks) return std::nullopt;
    for (const JSONValue& block : *blocks) {
        const JSONValue* type = block["type"];
        const JSONValue* id = block["tool_use_id"];
        if (!type || !id || type->stringValue() == nullptr || *type->stringValue() != "tool_result" ||
            id->stringValue() == nullptr || *id->stringValue() != toolUseID)
            continue;
        const JSONValue* result = block["content"];
        if (!result) return std::string();
        if (const std::string* text = result->stringValue()) return *text;
        std::string joined;
        if (const JSONArray* parts = result->arrayValue())
            for (const JSONValue& part : *parts)
                if (const JSONValue* text = part["text"]; text && text->stringValue())
                    joined += *text->stringValue();
        return joined;
    }
    return std::nullopt;
}

QAbstractButton* control(QWidget& root, const QString& name) {
    for (auto* button : root.findChildren<QAbstractButton*>())
        if (button->isVisible() && (button->accessibleName() == name || button->text() == name))
            return button;
    ADD_FAILURE() << "no control " << name.toStdString();
    return nullptr;
}

void click(QWidget& root, const QString& name) {
    QAbstractButton* button = control(root, name);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

TEST(AskUserQuestionBarOnTheCLI, TheBarsAnswersReachTheModelInTheToolResult) {
    const fs::path cli = pinnedClaudeCLI();
    ASSERT_TRUE(fs::exists(cli)) << cli << " is missing: run npm ci in " << nodeTestDirectory();
    ensureQtApplication();
    SymbolIcons::ensureThemeSearchPath();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    ShellTestRig rig;
    MessagesAPIStandIn standIn;
    standIn.script(
        StandInTurn::toolUse("Two things first.", {"toolu_ask", "AskUserQuestion", recordedQuestionInput()}));
    standIn.script(StandInTurn::text("Fixing the lexer, then the unit tests and lint."));
    gittest::ScopedEnvironment environment;
    useStandInForTheCLI(environment, standIn, rig.folder.path / "home", cli);

    Project project = storeGitProject(rig, "project-1", "parser");
    rig.build();
    rig.load();
    std::optional<SessionID> made;
    rig.run(startRevealedChat(rig.sharedStore(), project, "Fix the parser", &made), std::chrono::seconds(60));
    ASSERT_TRUE(made) << rig.store().lastError().value_or("");

    AppStore& store = rig.store();
    ASSERT_TRUE(processEventsUntil([&] { return !store.openApprovals().empty(); }, std::chrono::seconds(90)))
        << "no question reached the store; the stand-in got " << standIn.messageRequests().size()
        << " requests " << store.lastError().value_or("");
    const ApprovalRequest request = store.openApprovals().front();
    EXPECT_EQ(request.toolName, AskUserQuestion::toolName);
    const auto questions = QuestionBar::questionsFor(request);
    ASSERT_TRUE(questions) << "the CLI's input: " << request.input.canonicalString();
    ASSERT_EQ(questions->size(), 2u);

    ScopedAppearance light(false);
    QWidget window;
    window.resize(592, 320);
    auto* bar = new AskUserQuestionBar(
        request, *questions, AppPalette::make(ColorVisionMode::standard, false),
        makeStoreApprovalResponder(storeOwned(rig.sharedStore(), rig.store().openChat()),
                                   rig.store().mainExecutor(), std::nullopt),
        &window);
    bar->setGeometry(16, 16, 560, bar->heightForWidth(560));
    window.show();
    click(*bar, "Lexer");
    click(*bar, "Next");
    click(*bar, "Lint");
    click(*bar, "Unit tests");
    window.resize(592, bar->heightForWidth(560) + 32);
    bar->setGeometry(16, 16, 560, bar->heightForWidth(560));
    QApplication::processEvents();
    saveViewPNG(window, "AskUserQuestionBarOnTheCLI.TheBarsAnswersReachTheModelInTheToolResult.answered");
    click(*bar, "Submit");

    ASSERT_TRUE(
        processEventsUntil([&] { return standIn.messageRequests().size() >= 2; }, std::chrono::seconds(90)))
        << "the CLI did not go on after the answer; " << store.lastError().value_or("");
    const std::optional<std::string> result = toolResultText(standIn.messageRequests()[1], "toolu_ask");
    ASSERT_TRUE(result) << standIn.messageRequests()[1].body;
    // The CLI's own wording, recorded once; the answers in it are the bar's, in the options' order.
    EXPECT_EQ(*result, transcriptFixture("cli-ask-user-question-result.txt"));
    EXPECT_NE(result->find(R"("Which checks should run afterwards?"="Unit tests,Lint")"), std::string::npos);
    EXPECT_TRUE(processEventsUntil([&] { return store.openApprovals().empty(); }, std::chrono::seconds(30)))
        << "the answered question stayed pending";
    EXPECT_FALSE(store.lastError()) << *store.lastError();
}

} // namespace
} // namespace morvane
