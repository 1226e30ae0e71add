#pragma once

// The row of one tool call: a header line (the tool's symbol, then its summary line or its label
// and detail, then a running call's skip button and spinner and, when there is output, a
// chevron), the call's lock lines, and its result once the user opens it. A list recycles these:
// `bind` gives a row a new call, and `heightForWidth` measures it without showing it.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/LockLines.h"
#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "Theme/AppPalette.h"

class QFrame;
class QGraphicsOpacityEffect;
class QLabel;
class QVBoxLayout;

namespace morvane {

class BusySpinner;
class ClampedLabel;
class InlineMarkdownLabel;
class LockLineRow;
class MarkdownText;
class ElidedLineLabel;
class SkipToolCallButton;
class SymbolLabel;
class TimerHandle;
class TruncatedOutputNote;

struct ToolCallRowInput {
    std::shared_ptr<const ToolCall> call; // never null
    std::shared_ptr<const ToolResult> result;
    bool finished = false; // nothing more is expected of the call
    std::optional<std::string> worktreeRoot;
    ToolCallDisplay::RowPlace place;
    TranscriptDisplay::Settings settings;
    // The open chat's lock notes by call; none: no lock lines.
    const LockLinesByToolCall* lockLines = nullptr;
    // The store's summary lines; none: no line is ever written.
    const ToolCallDisplay::SummaryLineSource* summaryLines = nullptr;
    // Present only when the call may be skipped.
    std::function<void()> onSkip;
    AppPalette palette;
};

class ToolCallRow : public QWidget {
    Q_OBJECT
public:
    // The size of fenced output drawn as markdown.
    static constexpr double resultMarkdownPoints = 12;

    explicit ToolCallRow(QWidget* parent = nullptr);
    ~ToolCallRow() override;

    // The height of a row bound to `input` while it is collapsed, worked out without a row:
    // none when its header draws a summary line or a skip button, or it has lock lines.
    static std::optional<int> collapsedHeight(const ToolCallRowInput& input);

    // Shows `input`. A row bound to another call starts collapsed and with a fresh skip button;
    // the same call keeps both.
    void bind(const ToolCallRowInput& input);
    bool isExpanded() const { return expanded_; }
    // Has no effect while the call has no output.
    void setExpanded(bool expanded);
    bool hasOutput() const { return hasOutput_; }

    int heightForWidth(int width) const override;

    // What the row shows, for the list's measurements and for tests.
    ToolCallDisplay::HeaderText::Kind headerKind() const { return header_.kind; }
    QString headerText() const; // the summary, sentence or label
    // The summary line or sentence as drawn at the current width, its markup applied.
    QString summaryShownText() const;
    QString detailText() const; // empty when no detail is drawn
    QString toolSymbol() const;
    bool showsSkipButton() const;
    bool showsSpinner() const;
    bool showsChevron() const;
    QStringList lockLineTexts() const;
    // Empty while collapsed; markdown output gives its blocks' texts, one per line.
    QString resultText() const;
    QString resultSymbol() const; // empty while collapsed
    bool resultInErrorStyle() const { return expanded_ && body_.errorStyle; }
    // Fenced output that is no error is drawn as markdown.
    bool resultIsMarkdown() const { return expanded_ && body_.asMarkdown; }
    MarkdownText* resultMarkdown() const; // null unless the open result is markdown
    QString truncationNote() const;
    SkipToolCallButton* skipButton() const { return skip_; }
    // A changed summary line fades in.
    bool isFading() const { return fade_ != nullptr; }
    QWidget* headerArea() const { return headerRow_; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void toggle();
    void refreshHeader();
    void refreshLocks();
    void refreshResult();
    void startFade();
    void stopFade();

    ToolCallRowInput input_;
    ToolCallDisplay::HeaderText header_;
    ToolCallDisplay::ResultBody body_;
    bool hasOutput_ = false;
    bool expanded_ = false;

    QVBoxLayout* column_;
    QWidget* headerRow_;
    SymbolLabel* icon_;
    QWidget* text_;
    QWidget* pending_;
    InlineMarkdownLabel* summary_;
    QLabel* label_;
    ElidedLineLabel* detail_;
    SkipToolCallButton* skip_;
    BusySpinner* spinner_;
    SymbolLabel* chevron_;
    QWidget* locks_;
    QVBoxLayout* lockColumn_;
    std::vector<LockLineRow*> lockRows_;
    QFrame* divider_;
    QWidget* result_;
    SymbolLabel* resultIcon_;
    ClampedLabel* resultLabel_;
    MarkdownText* resultMarkdown_;
    TruncatedOutputNote* note_;
    QGraphicsOpacityEffect* fadeEffect_ = nullptr;
    std::unique_ptr<TimerHandle> fade_;
    int fadeElapsed_ = 0;
};

} // namespace morvane
