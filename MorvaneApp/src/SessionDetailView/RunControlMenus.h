#pragma once

// The open chat's run controls in the composer's bottom row: the model menu, the effort menu
// with its orchestration item, and the auto-approve toggle, each a pill. What they show comes
// from `RunControlMenuRules` for one render's values; a choice goes to `RunControlActions` and
// returns at once, and the controls change only when the next render brings the store's new
// values. Main thread only.

#include <QColor>
#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneAppRules/RunControlMenuRules.h"
#include "SessionDetailView/PillLook.h"

class QMenu;

namespace morvane {

class Chats;
class MainExecutor;
class OrchestraEffortLabel;
struct AppPalette;

// The effort menu's pill: while the chat runs orchestrated, the animated orchestration label
// takes the place of the title.
class EffortMenuPill final : public PillButton {
    Q_OBJECT
public:
    explicit EffortMenuPill(QWidget* parent = nullptr);
    void setOrchestrated(bool orchestrated);
    // Null while the chat is not orchestrated.
    OrchestraEffortLabel* orchestraLabel() const { return orchestraLabel_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeOrchestraLabel();
    OrchestraEffortLabel* orchestraLabel_ = nullptr;
};

// The three store operations the controls ask for.
class RunControlActions {
public:
    virtual ~RunControlActions() = default;
    virtual void setOpenSessionModel(std::string model) = 0;
    virtual void setOpenSessionEffort(std::string effort) = 0;
    virtual void setOpenSessionAuto(bool enabled) = 0;
};

// The application store's: each call starts a task on the store's main thread that awaits the
// operation; a store already gone takes nothing, and a task that raises is logged.
class StoreRunControlActions final : public RunControlActions {
public:
    StoreRunControlActions(std::weak_ptr<Chats> chats, std::shared_ptr<MainExecutor> mainExecutor);
    void setOpenSessionModel(std::string model) override;
    void setOpenSessionEffort(std::string effort) override;
    void setOpenSessionAuto(bool enabled) override;

private:
    std::weak_ptr<Chats> chats_;
    std::shared_ptr<MainExecutor> mainExecutor_;
};

class RunControlMenus final : public QObject {
    Q_OBJECT
public:
    // The three pills are children of `parent`, for the caller to place in its layout.
    RunControlMenus(std::shared_ptr<RunControlActions> actions, QWidget* parent);
    ~RunControlMenus() override;

    PillButton* modelMenu() const { return model_; }
    EffortMenuPill* effortMenu() const { return effort_; }
    PillButton* autoToggle() const { return auto_; }

    // Shows the values of one render; `palette` gives the accent colour.
    void render(const RunControlMenuRules::RunControlInputs& in, const AppPalette& palette);

    // Of the last render, for the composer's labels, borders and glow.
    QColor composerAccent() const { return accent_; }
    bool showsOrchestraGlow() const { return showsGlow_; }

private:
    void renderModelMenu(const RunControlMenuRules::ModelMenu& menu);
    void renderEffortMenu(const RunControlMenuRules::EffortMenu& menu, const QColor& orchestra);
    void renderAutoToggle(const RunControlMenuRules::AutoToggle& toggle, const QColor& on);

    std::shared_ptr<RunControlActions> actions_;
    PillButton* model_;
    EffortMenuPill* effort_;
    PillButton* auto_;
    QMenu* modelItems_;
    QMenu* effortItems_;
    // What the menus hold now, so that a render with the same rows leaves an open menu alone.
    std::optional<std::vector<RunControlMenuRules::MenuRow>> shownModelRows_;
    std::optional<std::pair<std::vector<RunControlMenuRules::MenuRow>, RunControlMenuRules::OrchestraItem>>
        shownEffortRows_;
    // The colour the rows' icons were drawn in: a change of appearance draws them anew.
    QColor shownIconColour_;
    // The toggle's value when it was last rendered: a click asks for its opposite.
    bool autoOn_ = false;
    QColor accent_;
    bool showsGlow_ = false;
};

} // namespace morvane
