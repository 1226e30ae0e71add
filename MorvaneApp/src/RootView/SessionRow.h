#pragma once

// The sidebar's row of one chat. `SessionRow` only draws: a status dot (or the hourglass of a
// chat waiting for a file lock), the title line, the status line, the trailing warning and
// progress marks, and a background for selection, a pulsing attention tint or the steady tint
// of an unseen completion. `SidebarSessionRow` wraps it with what the window owns: the values
// it takes from the store, opening the chat on a click and the context menu. Main thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/SidebarRowRules.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "Theme/AppPalette.h"

class QLabel;
class QMenu;

namespace morvane {

class AppStore;
class ElidedLineLabel;
class RootViewState;
class TimerHandle;
class TrackedReader;

// What one chat row draws, in the order the row declares its values, and the palette of the
// chat's project.
struct SessionRowInput {
    SessionSummary summary;
    bool isSelected = false;
    bool isWaitingForLock = false;
    std::optional<std::string> projectName;
    bool isOrchestraActive = false;
    std::optional<std::string> movedToName;
    std::optional<std::string> arrivedFromName;
    std::optional<std::string> remoteHostName;
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
};

class SessionRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int verticalPadding = 5;
    static constexpr int horizontalPadding = 8;
    static constexpr int outerInset = 1;
    static constexpr int spacing = 6;
    static constexpr int cornerRadius = 6;

    explicit SessionRow(const SessionRowInput& input, QWidget* parent = nullptr);
    ~SessionRow() override;

    // Draws the row anew for `input`, keeping the widget (and a running pulse while the chat
    // still needs attention).
    void setInput(const SessionRowInput& input);
    const SessionRowInput& input() const { return input_; }
    // What the row shows for its input.
    const SessionRowContent& content() const { return content_; }
    // The attention tint's opacity now; 0 without the tint.
    double attentionOpacity() const;

    ElidedLineLabel* titleLabel() const { return title_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void render();
    void updatePulse();

    SessionRowInput input_;
    SessionRowContent content_;
    QWidget* leading_ = nullptr;
    QWidget* titleLine_ = nullptr;
    QWidget* statusLine_ = nullptr;
    QWidget* trailing_ = nullptr;
    ElidedLineLabel* title_ = nullptr;
    int pulseStepIndex_ = 0;
    bool rendering_ = false;
    std::unique_ptr<TimerHandle> pulse_;
};

// One chat of the sidebar with its click and context menu. It reads the store's selection,
// lock waits, paired devices and projects on every render and re-renders when they change.
class SidebarSessionRow : public QWidget {
    Q_OBJECT
public:
    // `projectName` is given where rows are listed without their project (the recents).
    SidebarSessionRow(std::shared_ptr<AppStore> store, RootViewState& state, SessionSummary summary,
                      std::optional<std::string> projectName, QWidget* parent = nullptr);
    ~SidebarSessionRow() override;

    void setRow(SessionSummary summary, std::optional<std::string> projectName);
    // The colour-vision preset the row's project palette is made with (standard at first).
    void setColorVision(ColorVisionMode mode);
    const SessionSummary& summary() const { return summary_; }
    SessionRow* row() const { return row_; }

    // The context menu's entries as they stand now, and the quick actions (favourite, delete in
    // a wide sidebar, archive), which the context menu holds too.
    std::vector<RowMenuEntry> menuEntries() const;
    std::vector<RowMenuEntry> quickActionEntries() const;
    // The context menu, built afresh (the caller owns it).
    QMenu* makeMenu(QWidget* parent);
    // Runs a menu entry's action as a click on it would.
    void perform(const RowAction& action);

    // The row's values from the store for `summary`, as the sidebar shows it.
    static SessionRowInput inputFor(const AppStore& store, const SessionSummary& summary,
                                    const std::optional<std::string>& projectName,
                                    ColorVisionMode mode = ColorVisionMode::standard);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void render();

    std::shared_ptr<AppStore> store_;
    RootViewState& state_;
    SessionSummary summary_;
    std::optional<std::string> projectName_;
    ColorVisionMode colorVision_ = ColorVisionMode::standard;
    SessionRow* row_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
    bool pressed_ = false;
};

} // namespace morvane
