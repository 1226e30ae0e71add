#pragma once

// The card of one subagent call and the stream it opens onto. The head shows the title with
// the subagent's kind, its state chip and its task; a tap opens the card, when there is
// anything to show, onto the subagent's own items (forty at a time) or, without items, onto
// its report. The items are drawn by the transcript's own rows, made by the card's owner
// (this folder knows no transcript row); without a maker each stands as a one-line placeholder.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "GroupCards/GroupCardParts.h"
#include "MorvaneCore/Session/TranscriptItem.h"

class QVBoxLayout;

namespace morvane {

// Draws one of a subagent's items as the transcript would, inside the stream. It is handed the
// widget it made for an earlier item at the same place (null the first time) and answers the
// widget that now shows `item`, which may be that one again.
using SubagentChildRowMaker =
    std::function<QWidget*(const TranscriptItem& item, QWidget* reused, QWidget* parent)>;

// The subagent's items, or its report when it has none.
class SubagentActivityStream : public QWidget {
    Q_OBJECT
public:
    // Items drawn as placeholder lines.
    SubagentActivityStream(std::span<const TranscriptItem> children,
                           std::optional<std::string> fallbackReport, std::size_t shown,
                           QWidget* parent = nullptr);
    // Items drawn by `maker` once bound; the rows it made are kept for the next bind.
    explicit SubagentActivityStream(SubagentChildRowMaker maker, QWidget* parent = nullptr);
    void bind(std::span<const TranscriptItem> children, std::optional<std::string> fallbackReport,
              std::size_t shown);
    std::size_t shown() const { return shown_; }
    // The rows of the items listed now, in order (placeholder lines without a maker).
    std::vector<QWidget*> childRows() const { return listed_; }
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

Q_SIGNALS:
    // The reveal control asked for 40 more.
    void shownChanged(std::size_t shown);

private:
    SubagentChildRowMaker maker_;
    std::size_t shown_ = RevealMore::step;
    std::vector<QWidget*> made_; // by place; kept across binds
    std::vector<QWidget*> listed_;
    RetiredWidgets retired_{this};
};

// What a child item's placeholder line says, and its symbol.
std::pair<std::string, std::string> childPlaceholder(const TranscriptItem& item);

struct SubagentCardInputs {
    std::shared_ptr<const ToolCall> call; // never null
    std::shared_ptr<const ToolResult> result;
    bool finished = false; // the state follows the result, not this flag
    std::vector<TranscriptItem> children;
    ThemeColour accent = AppTheme::orchestra();
};

class SubagentCard : public GroupCardSurface {
    Q_OBJECT
public:
    struct ViewState {
        bool expanded = false;
        std::size_t shown = RevealMore::step; // the stream's; it starts afresh each time it opens
        bool operator==(const ViewState&) const = default;
    };

    explicit SubagentCard(const AppPalette& palette, QWidget* parent = nullptr);
    // Who draws the subagent's items in the open stream; none: placeholder lines.
    void setChildRowMaker(SubagentChildRowMaker maker);
    void bind(SubagentCardInputs inputs);
    const SubagentCardInputs& inputs() const { return inputs_; }
    ViewState viewState() const { return state_; }
    void setViewState(ViewState state);

    SubagentRunState state() const;
    bool expandable() const;
    // Whether a card of this call in `state` is open onto its stream (there is something to
    // show and the user opened it).
    static bool isOpen(const ToolResult* result, std::size_t childCount, ViewState state);
    // The height at `width` of the closed card of `call` with `result` and `childCount` items,
    // worked out from its head's texts and fonts as its layout shares the width out; none where
    // only the card can tell (a width too narrow for its title).
    static std::optional<int> closedHeight(const ToolCall& call, const ToolResult* result,
                                           std::size_t childCount, int width);
    QWidget* headArea() const { return headArea_; }
    // The rows of the open stream's items; empty while closed.
    std::vector<QWidget*> childRows() const;

Q_SIGNALS:
    void viewStateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void build();
    void changeState(ViewState state);

    AppPalette palette_;
    SubagentCardInputs inputs_;
    ViewState state_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* headArea_ = nullptr;
    SubagentChildRowMaker maker_;
    // With a maker the stream outlives a render, so that its rows are bound again, not made
    // again, each time the card is drawn (as a list measuring it does, row after row).
    SubagentActivityStream* stream_ = nullptr;
    SubagentActivityStream* shownStream_ = nullptr;
    RetiredWidgets retired_{this};
};

} // namespace morvane
