#pragma once

// The card of several subagents started at once: a head with the count, how many reported back
// and one overall state, then one row per subagent that opens onto its own activity stream.
// The card itself neither opens nor takes taps; each row keeps whether it is open. The streams'
// items are drawn by the transcript's own rows, made by the card's owner; without a maker each
// stands as a one-line placeholder.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "GroupCards/GroupCardParts.h"
#include "MorvaneCore/Session/TranscriptItem.h"

class QVBoxLayout;

namespace morvane {

class SubagentActivityStream;

// Draws one of a subagent's items in the stream of the row of the call `toolCallID`. It is
// handed the widget it made for an earlier item at the same place of that stream (null the
// first time) and answers the widget that now shows `item`, which may be that one again.
using OrchestrationChildRowMaker = std::function<QWidget*(
    const std::string& toolCallID, const TranscriptItem& item, QWidget* reused, QWidget* parent)>;

struct OrchestrationCardInputs {
    std::vector<TranscriptToolEntry> entries; // each with its children
    ThemeColour accent = AppTheme::orchestra();
};

class OrchestrationCard : public GroupCardSurface {
    Q_OBJECT
public:
    struct RowState {
        bool expanded = false;
        std::size_t shown = RevealMore::step;
        bool operator==(const RowState&) const = default;
    };
    // By the row's tool call id.
    using ViewState = std::map<std::string, RowState>;

    explicit OrchestrationCard(const AppPalette& palette, QWidget* parent = nullptr);
    // Who draws the subagents' items in the open streams; none: placeholder lines.
    void setChildRowMaker(OrchestrationChildRowMaker maker);
    void bind(OrchestrationCardInputs inputs);
    const OrchestrationCardInputs& inputs() const { return inputs_; }
    const ViewState& viewState() const { return state_; }
    void setViewState(ViewState state);

    // Whether the row of `entry` in `state` is open onto its stream (there is something to show
    // and the user opened it).
    static bool isRowOpen(const TranscriptToolEntry& entry, RowState state);
    // The height at `width` of the card of `entries` with every row closed, worked out from its
    // texts and fonts as its layouts share the width out; none where only the card can tell (a
    // width too narrow for its texts).
    static std::optional<int> closedHeight(std::span<const TranscriptToolEntry> entries, int width);

    // The head of the row of one tool call, for taps.
    QWidget* rowHead(const std::string& toolCallID) const;
    // The rows of the items listed in the open stream of one tool call's row; empty while the
    // row is closed or opens onto its report.
    std::vector<QWidget*> childRows(const std::string& toolCallID) const;

Q_SIGNALS:
    void viewStateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void build();
    QWidget* agentRow(const TranscriptToolEntry& entry);
    void changeRow(const std::string& id, RowState state);

    AppPalette palette_;
    OrchestrationCardInputs inputs_;
    ViewState state_;
    QVBoxLayout* layout_ = nullptr;
    std::map<std::string, QWidget*> rowHeads_;
    OrchestrationChildRowMaker maker_;
    // With a maker each row's stream outlives a render (by tool call id), so that its rows are
    // bound again, not made again, each time the card is drawn.
    std::map<std::string, SubagentActivityStream*> streams_;
    std::map<std::string, SubagentActivityStream*> shownStreams_;
    RetiredWidgets retired_{this};
};

} // namespace morvane
