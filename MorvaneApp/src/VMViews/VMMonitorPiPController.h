#pragma once

// The floating picture in picture of running guests: one always-on-top panel that never takes
// focus, showing the live monitor of one chat's guest, with a tab on its side while other
// candidate chats have guests too. Resting the pointer on the panel fans the others out beside
// it as cards of still pictures; a click on a card features that chat; leaving the panel and its
// cards for a quarter of a second folds the fan back. The main window drives it with `show` and
// `hide`. Main thread only.

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "MorvaneCore/Store/Session.h"
#include "Panels/AutoVMMonitor.h"
#include "VMViews/VMMonitorGuests.h"
#include "VMViews/VMMonitorPiPState.h"

class QAbstractAnimation;
class QTimer;

namespace morvane {

class VMMonitorPiPSnapshotStore;

// A frameless panel above other windows that never becomes the focused or active window.
class NonKeyPanel : public QWidget {
    Q_OBJECT
public:
    explicit NonKeyPanel(bool shadow, QWidget* parent = nullptr);
    bool hasShadow() const { return shadow_; }

private:
    bool shadow_;
};

// Reports the pointer entering and leaving it; optionally a click (a press and release without
// a drag), or a drag that moves its window.
class HoverTrackingView : public QWidget {
    Q_OBJECT
public:
    explicit HoverTrackingView(QWidget* parent = nullptr);
    std::function<void()> onEnter;
    std::function<void()> onExit;
    std::function<void()> onClick;
    bool dragsWindow = false;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QPoint> pressedAt_;
    QPoint windowAtPress_;
    bool dragged_ = false;
};

class VMMonitorPiPController : public QObject {
    Q_OBJECT
public:
    static constexpr int panelWidth = 320;
    static constexpr int panelHeight = 200;
    static constexpr int screenMargin = 16;
    static constexpr int tabWidth = 16;
    static constexpr int fanGap = 12;
    static constexpr int fanOutMillis = 190;
    static constexpr int foldBackMillis = 150;
    static constexpr int collapseDelayMillis = 250;
    static inline const QString featuredToken = QStringLiteral("featured");

    static VMMonitorPiPController& shared();
    VMMonitorPiPController(VMMonitorPiPState& state, VMMonitorPiPSnapshotStore& snapshots);
    ~VMMonitorPiPController() override;

    // Features `session` (or the user's pick among `candidates`, which include it) in the panel.
    void show(const Session& session, const std::vector<Session>& candidates,
              std::shared_ptr<VMMonitorStore> store);
    void hide();

    // The hover areas report here: "featured", or a fan card's chat id.
    void hoverEnter(const QString& token);
    void hoverExit(const QString& token);
    // A click on a fan card.
    void select(const Session& session, const std::shared_ptr<VMMonitorStore>& store);

    QWidget* panel() const { return panel_; }
    const std::optional<SessionID>& shownSession() const { return shownSession_; }
    const std::optional<SessionID>& dismissedSession() const { return dismissedSession_; }
    const std::map<SessionID, QWidget*>& fanPanels() const { return fanPanels_; }
    const std::vector<SessionID>& fanOrder() const { return fanOrder_; }
    bool fanShown() const { return fanShown_; }
    const VMMonitorPiPStackModel& stackModel() const { return stackModel_; }
    const std::set<QString>& hoveredTokens() const { return hoveredTokens_; }
    bool tabShown() const { return tabShown_; }
    bool tabSide() const { return tabSide_; }
    // The monitor's own rectangle: the panel without its tab strip.
    QRect cardFrame() const;

    // Where the fan's cards go beside `card`, clamped into `screenArea` when there is one.
    static std::vector<QRect> fanSlots(const QRect& card, const std::optional<QRect>& screenArea, int count,
                                       bool right);
    // The user's pick while it is still a candidate, else `session`.
    static Session resolveFeatured(const VMMonitorPiPState& state, const Session& session,
                                   const std::vector<Session>& candidates);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* featuredContainer(const Session& session, const std::shared_ptr<VMMonitorStore>& store);
    QWidget* fanContainer(const Session& session, const std::shared_ptr<VMMonitorStore>& store);
    QWidget* hostContainer(QWidget* root, const QString& token);
    void setPanelContent(QWidget* content);
    void updateStackHint();
    void syncFeaturedFrame();
    void fanOut(const std::shared_ptr<VMMonitorStore>& store);
    void collapseFan(bool animated);
    void repositionFan();
    void windowWillClose();
    void windowDidMove();
    std::vector<Session> otherCandidates() const;
    static void positionTopTrailing(QWidget& panel);
    std::optional<QRect> screenArea(QWidget* panel) const;

    VMMonitorPiPState& state_;
    VMMonitorPiPSnapshotStore& snapshotStore_;
    VMMonitorPiPStackModel stackModel_;
    QPointer<NonKeyPanel> panel_;
    std::optional<SessionID> shownSession_;
    std::optional<SessionID> dismissedSession_;
    std::vector<Session> candidates_;
    std::map<SessionID, QWidget*> fanPanels_;
    std::vector<SessionID> fanOrder_;
    bool fanShown_ = false;
    std::shared_ptr<VMMonitorStore> currentStore_;
    std::set<QString> hoveredTokens_;
    QTimer* collapseTimer_;
    QPointer<QAbstractAnimation> fanAnimation_;
    bool tabShown_ = false;
    bool tabSide_ = true;
    bool settingFrame_ = false;
};

// The main window's passes drive the controller through this, with the store they run over.
class VMMonitorPiPPresenter final : public PictureInPicture {
public:
    VMMonitorPiPPresenter(VMMonitorPiPController& controller, std::shared_ptr<VMMonitorStore> store)
        : controller_(controller), store_(std::move(store)) {}
    void show(const Session& session, const std::vector<Session>& candidates) override {
        controller_.show(session, candidates, store_);
    }
    void hide() override { controller_.hide(); }

private:
    VMMonitorPiPController& controller_;
    std::shared_ptr<VMMonitorStore> store_;
};

} // namespace morvane
