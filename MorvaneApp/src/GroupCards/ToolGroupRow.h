#pragma once

// The card of a run of tool calls: a few summary lines in its head, the lock the run waits for
// or holds, the number of calls and a spinner while any runs; a tap on the head opens it onto
// the calls, forty at a time, each drawn as the tool call row it would be on its own, without
// its frame. What it says comes from `ToolGroup` (MorvaneAppRules); its only state is whether
// it is open, how many calls it lists and which of them the user opened, which a list may keep
// for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GroupCards/GroupCardParts.h"
#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneCore/Session/LockNoteFolding.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "Widgets/WorkCardFrame.h"

class QVBoxLayout;

namespace morvane {

class MainExecutor;
class SettingsStore;
class ToolCallRow;
class TrackedReader;
class UserDefaults;

struct ToolGroupRowInputs {
    std::int64_t signature = 0;               // kept with the value; nothing drawn depends on it
    std::vector<TranscriptToolEntry> entries; // children are not read
    bool inSubagent = false;
    LockLines lockLines;
    std::optional<std::string> worktreeRoot; // the open chat's
};

class ToolGroupRow : public WorkCardFrame {
    Q_OBJECT
public:
    struct ViewState {
        bool expanded = false;
        std::size_t shownRows = ToolGroup::rowStep;
        std::set<std::string> openCalls; // tool call ids
        bool operator==(const ViewState&) const = default;
    };

    explicit ToolGroupRow(const AppPalette& palette, QWidget* parent = nullptr);
    ~ToolGroupRow() override;

    // Where the settings and the model's lines are read, at every render. Without defaults the
    // settings read as their defaults; without model lines, lines the model would write stay
    // pending. With an executor the render is tracked, so lines arriving in the store redraw it.
    void setEnvironment(UserDefaults* defaults, std::shared_ptr<const ToolGroup::ModelLines> modelLines,
                        std::shared_ptr<MainExecutor> executor = nullptr);
    // New inputs; the view state stays (a list recycling the widget sets its own).
    void bind(ToolGroupRowInputs inputs);
    const ToolGroupRowInputs& inputs() const { return inputs_; }
    ViewState viewState() const { return state_; }
    void setViewState(ViewState state);
    // Renders again from the inputs, the settings and the model's lines.
    void refresh();

    // A head without wrapping text has a height of its own, not one that depends on the width;
    // a layout asked for the latter would give such a card no height at all.
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    const ToolGroup::Head& head() const { return head_; }
    // The head a card of `inputs` shows with these settings (none: the defaults) and model lines.
    static ToolGroup::Head headOf(const ToolGroupRowInputs& inputs, const SettingsStore* settings,
                                  const ToolGroup::ModelLines* modelLines);
    // The height of a closed card showing `head` at `width`, from its lines' text alone; none
    // for the heads only the card measures: a purpose, lines to see more of, a pending line, a
    // spinner.
    static std::optional<int> collapsedHeight(const ToolGroup::Head& head, int width);
    // The rows of the calls listed now, in order.
    std::vector<ToolCallRow*> callRows() const;
    QWidget* headArea() const { return headArea_; }

Q_SIGNALS:
    void viewStateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void renderNow();
    void build();
    QWidget* trailingControls();
    QWidget* lineRow(const ToolGroup::Line& line, bool withTrailing);
    void changeState(ViewState state);
    void callExpanded(std::size_t index, bool expanded);

    AppPalette palette_;
    UserDefaults* defaults_ = nullptr;
    std::shared_ptr<const ToolGroup::ModelLines> modelLines_;
    std::shared_ptr<MainExecutor> executor_;
    std::unique_ptr<TrackedReader> reader_;
    ToolGroupRowInputs inputs_;
    ViewState state_;
    ToolGroup::Head head_;
    QWidget* headArea_ = nullptr;
    // The call rows outlive a render, so that redrawing a long group (as a list measuring it
    // does) rebinds rows rather than building them again.
    std::vector<ToolCallRow*> callRows_;
    std::size_t listed_ = 0;
    bool bindingRows_ = false;
    RetiredWidgets retired_{this};
};

} // namespace morvane
