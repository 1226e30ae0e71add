#pragma once

// The view of one transcript item: it routes the item to the row or card that stands for it
// (an event row, the answer as markdown, thinking, a tool card, a group) and shows that view
// with the rows' vertical padding around every view but the answer. What the user opens in a
// card is written to the row's view state, so it survives the list handing this widget to
// another row. One child widget per kind is kept and reused when the view shows another item
// of that kind.

#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneAppRules/TranscriptRowInput.h"
#include "MorvaneAppRules/TranscriptViewState.h"
#include "MorvaneCore/Session/LockNoteFolding.h"
#include "Theme/AppPalette.h"

namespace morvane {

class AnsweredQuestionCard;
class CopyAffordance;
class EventRowView;
class ExitPlanModeCard;
class GitBlockCard;
class HostExecToolCard;
class MainExecutor;
class MarkdownText;
class OrchestrationCard;
class StatusLabelRow;
class SubagentCard;
class ThinkingRow;
class ToolCallRow;
class ToolGroupRow;
class UserDefaults;
class UserMessageBubble;

// What every row of one list reads besides its item: where the row draws and whence the
// cards take the store's summary lines. All optional; without them the rows draw with their
// defaults.
struct TranscriptRowEnvironment {
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
    const ToolCallDisplay::SummaryLineSource* summaryLines = nullptr;
    std::shared_ptr<const ToolGroup::ModelLines> modelLines;
    UserDefaults* defaults = nullptr;
    std::shared_ptr<MainExecutor> executor;
};

// What all rows of one transcript share and what may change how each draws: the open chat's
// places, the display settings and the stalls the user already answered.
struct TranscriptRowSurroundings {
    std::optional<std::string> worktreePath; // the open chat's
    std::optional<std::string> projectRoot;  // the open chat's project's root
    TranscriptDisplay::Settings settings;
    std::set<std::string> resolvedStalls;

    friend bool operator==(const TranscriptRowSurroundings&, const TranscriptRowSurroundings&) = default;
};

// One row: the item and its actions, the shared surroundings, the lock notes of the row's own
// calls (so that a lock note elsewhere leaves this row alone) and the model's summary lines of
// its calls as the store held them (so that the row draws again when one arrives).
struct TranscriptItemRow {
    TranscriptRowInput input;
    std::shared_ptr<const TranscriptRowSurroundings> surroundings; // never null
    LockLines lockLines;
    std::vector<std::optional<std::string>> summaryLines;

    friend bool operator==(const TranscriptItemRow& a, const TranscriptItemRow& b) {
        if (!(a.input == b.input) || a.lockLines != b.lockLines || a.summaryLines != b.summaryLines)
            return false;
        return a.surroundings == b.surroundings || *a.surroundings == *b.surroundings;
    }
};

class TranscriptRowView : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptRowView(TranscriptRowEnvironment environment, QWidget* parent = nullptr);
    ~TranscriptRowView() override;

    // Shows `row` with the view state it has; the controls write to `state`.
    void bind(const TranscriptItemRow& row, TranscriptRowState state);
    // Lets go of the row and its state (the list keeps the widget for another row).
    void unbind();

    // The view shown now; null when the item draws nothing.
    QWidget* current() const { return current_; }
    // Above and below the view: 0 for the answer and for an item that draws nothing.
    int padding() const;

    // The view state the item's view reads, as one text, so that a measurement made in one
    // state is not taken for another.
    static std::string stateSignature(const TranscriptItem& item, const TranscriptRowState& state);
    // Whether the user opened the row (a tool call's output, a card).
    static bool isExpanded(const TranscriptRowState& state);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Lays the view out at `width` and the height it asks for until the two agree, and
    // answers that height: what a view just bound measures once its parts have their widths.
    int settledHeight(int width);
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    template <class W, class Make> W* showChild(W*& slot, Make make);
    void hideAll();
    void place();
    void bindEvent(const SharedAgentEvent& event, const TranscriptItemRow& row);
    void bindTool(const void* route, const TranscriptItemRow& row);
    // Takes what the user opened in views that keep it themselves into the row's state.
    void syncSoftState();
    // The row of one of a subagent's items in its card's stream, `reused` when there is one. In
    // an orchestration's stream the row's state lives under the subagent call's id first.
    QWidget* subagentChildRow(const std::string* toolCallID, const TranscriptItem& item, QWidget* reused,
                              QWidget* parent);

    TranscriptRowEnvironment environment_;
    std::optional<TranscriptItemRow> row_;
    std::optional<TranscriptRowState> state_;
    bool padded_ = false;
    bool sameRow_ = false; // the row bound again only for its view state
    bool binding_ = false;
    bool rebindQueued_ = false; // a new appearance's binding waits for the next turn
    bool inSubagent_ = false;   // a row of a subagent's stream
    // Where a stream's rows keep what the user opens while this view holds no row's state.
    TranscriptViewState looseState_;
    QWidget* current_ = nullptr;

    EventRowView* event_ = nullptr;
    UserMessageBubble* bubble_ = nullptr;
    MarkdownText* eventAnswer_ = nullptr;
    MarkdownText* answer_ = nullptr;
    CopyAffordance* answerCopy_ = nullptr;
    ThinkingRow* thinking_ = nullptr;
    StatusLabelRow* tokens_ = nullptr;
    AnsweredQuestionCard* question_ = nullptr;
    ExitPlanModeCard* plan_ = nullptr;
    GitBlockCard* git_ = nullptr;
    HostExecToolCard* host_ = nullptr;
    std::string hostKey_; // what the host card was built from
    SubagentCard* subagent_ = nullptr;
    ToolCallRow* tool_ = nullptr;
    OrchestrationCard* orchestration_ = nullptr;
    ToolGroupRow* group_ = nullptr;
};

} // namespace morvane
