#pragma once

// The card of one subagent call and the stream it opens onto. The head shows the title with
// the subagent's kind, its state chip and its task; a tap opens the card, when there is
// anything to show, onto the subagent's own items (forty at a time) or, without items, onto
// its report. The items are drawn as one-line placeholders until the transcript's rows are
// drawn here.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "GroupCards/GroupCardParts.h"
#include "MorvaneCore/Session/TranscriptItem.h"

class QVBoxLayout;

namespace morvane {

// The subagent's items, or its report when it has none.
class SubagentActivityStream : public QWidget {
    Q_OBJECT
public:
    SubagentActivityStream(std::span<const TranscriptItem> children,
                           std::optional<std::string> fallbackReport, std::size_t shown,
                           QWidget* parent = nullptr);
    std::size_t shown() const { return shown_; }
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

Q_SIGNALS:
    // The reveal control asked for 40 more.
    void shownChanged(std::size_t shown);

private:
    std::size_t shown_;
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
    void bind(SubagentCardInputs inputs);
    const SubagentCardInputs& inputs() const { return inputs_; }
    ViewState viewState() const { return state_; }
    void setViewState(ViewState state);

    SubagentRunState state() const;
    bool expandable() const;
    QWidget* headArea() const { return headArea_; }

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
    RetiredWidgets retired_{this};
};

} // namespace morvane
