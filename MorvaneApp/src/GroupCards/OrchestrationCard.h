#pragma once

// The card of several subagents started at once: a head with the count, how many reported back
// and one overall state, then one row per subagent that opens onto its own activity stream.
// The card itself neither opens nor takes taps; each row keeps whether it is open.

#include <map>
#include <string>
#include <vector>

#include "GroupCards/GroupCardParts.h"
#include "MorvaneCore/Session/TranscriptItem.h"

class QVBoxLayout;

namespace morvane {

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
    void bind(OrchestrationCardInputs inputs);
    const OrchestrationCardInputs& inputs() const { return inputs_; }
    const ViewState& viewState() const { return state_; }
    void setViewState(ViewState state);

    // The head of the row of one tool call, for taps.
    QWidget* rowHead(const std::string& toolCallID) const;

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
    RetiredWidgets retired_{this};
};

} // namespace morvane
