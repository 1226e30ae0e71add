#pragma once

// What the transcript scenarios share: one chat on the pinned Claude Code CLI against the vendor
// stand-in, in a git worktree of a temporary repository, followed to the end of its turn with
// every approval answered through the approval coordinator; its events projected to rows as the
// store projects them; and each row drawn by the widget that stands for its route.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Backends/ClaudeCode/ClaudeCLIChatFixture.h"
#include "Git/GitTestSupport.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/Approval.h"
#include "Theme/AppPalette.h"
#include "Widgets/AnimationTimer.h"

class QWidget;

namespace morvane::testing {

// What an approval is answered with; the default allows every request as it was asked.
using ApprovalAnswer = std::function<Decision(const ApprovalRequest&)>;

class TranscriptScenarioTest : public ClaudeCLIChatFixture {
protected:
    TranscriptScenarioTest();

    // The rows are drawn as the application draws them: its style and icon theme, and timers
    // on a clock nobody moves, so that spinners stand still in the pictures.
    static void SetUpTestSuite();
    ManualAnimationTimer clock;
    AnimationTimer::Override useClock{clock};

    // The repository with one commit and a worktree of it on a branch of its own; the CLI's
    // standard error echoed to the test's own so that a failing run shows it.
    void SetUp() override;
    void TearDown() override;

    // The events of one turn of `prompt`, up to and including the run's end. A run that does not
    // end within `bound` fails the test with what was seen, the stand-in's requests and the
    // turns it still held.
    std::vector<AgentEvent> runTurn(std::string prompt, ApprovalAnswer answer = {},
                                    std::chrono::seconds bound = std::chrono::seconds(150));

    // The chat's rows, as the store projects the open chat's events.
    std::vector<TranscriptItem> project(const std::vector<AgentEvent>& events) const;

    // A file of the worktree staged for the next commit.
    void stage(const std::string& name, const std::string& content);

    std::filesystem::path worktree;
    std::vector<ApprovalRequest> asked;
    std::shared_ptr<SessionController> controller;
    gittest::ScopedEnvironment processEnvironment;

private:
    std::shared_ptr<SessionController> makeController();
};

// The events one to a line, each cut to 400 characters: what a failure message shows of a run.
std::string describeEvents(const std::vector<AgentEvent>& events);

// What a drawn row reads besides its item.
struct TranscriptDrawContext {
    TranscriptRowContext row;
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
    std::function<void()> onLogin;
};

// The widget that stands for `item`'s route, parented to `parent`; null for an item that draws
// nothing. (The one row view that routes items to these widgets takes this place later.)
QWidget* drawTranscriptItem(const TranscriptItem& item, const TranscriptDrawContext& context,
                            QWidget* parent);

// Every text the widgets under `root` hold, shown or not: labels, tooltips, buttons, elided and
// wrapped texts, markdown source and its drawn blocks.
QStringList everyText(const QWidget& root);

// A window of the app's background in which rows stack as a transcript stacks them, at a fixed
// width, grown to the rows' height.
class TranscriptScenarioWindow {
public:
    explicit TranscriptScenarioWindow(int width = 720);
    ~TranscriptScenarioWindow();
    QWidget& window() { return *window_; }
    QWidget* content() const { return content_; }
    void add(QWidget* row);
    // Lays the rows out at the window's width and shows it.
    void show();

private:
    std::unique_ptr<QWidget> window_;
    QWidget* content_;
};

// The text of a file under MorvaneApp/tests/fixtures/transcript/.
std::string transcriptFixture(const std::string& name);

// The AskUserQuestion input of the recorded scenario: two questions, the second a multiple
// choice (the CLI refuses an option without a description).
JSONValue recordedQuestionInput();

} // namespace morvane::testing
