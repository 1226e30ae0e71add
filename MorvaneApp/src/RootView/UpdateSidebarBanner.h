#pragma once

// The software-update notice at the top of the sidebar column. It draws the updater's sidebar
// state (AppUpdater::sidebar): nothing, and no room taken, while there is no update; a card
// "Update available" that installs the update when clicked anywhere; a spinner with "Updating…"
// and the percentage while the update downloads and unpacks; "Restarting…" while it installs.
// It keeps no state of its own beyond the appearance transition, and starts nothing but the
// install. Main thread only.

#include <QAbstractButton>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "Theme/AppPalette.h"
#include "Updates/UpdateStates.h"

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;

namespace morvane {

class AppUpdater;
class BusySpinner;
class ElidedLineLabel;
class TimerHandle;
class UserDefaults;

// A banner card: inner insets, the tint at 10% as its fill and at 30% as its 1-point border,
// 9-point corners. Clickable only when it says so; then the whole card is the button.
class BannerChrome final : public QAbstractButton {
    Q_OBJECT
public:
    explicit BannerChrome(QWidget* parent = nullptr);
    void setTint(const QColor& tint);
    void setClickable(bool clickable);
    bool isClickable() const { return clickable_; }
    QHBoxLayout* row() const { return row_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    QColor tint_;
    bool clickable_ = false;
    QHBoxLayout* row_ = nullptr;
};

class UpdateSidebarBanner final : public QWidget {
    Q_OBJECT
public:
    // `defaults` gives the palette (its colour-vision form); none: the standard palette.
    explicit UpdateSidebarBanner(AppUpdater* updater, UserDefaults* defaults = nullptr,
                                 QWidget* parent = nullptr);
    ~UpdateSidebarBanner() override;

    // "Updating…", or "Updating… " and the whole percentage when the fraction is above 0.
    static std::string progressText(double fraction);

    // What is drawn now, for tests.
    const SidebarState& shownState() const { return shown_; }
    // How far the content has crossed over from what it showed before a change of what it says
    // (a new case, a new percentage): 1 once it has, and whenever nothing is changing.
    double contentBlend() const { return blend_; }
    BannerChrome* card() const { return card_; }
    QLabel* title() const { return title_; }
    ElidedLineLabel* detail() const { return detail_; }
    BusySpinner* spinner() const { return spinner_; }
    QLabel* icon() const { return icon_; }
    QLabel* chevron() const { return chevron_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    void placeCard();
    void applyState(const SidebarState& state);
    void applyPalette();
    void reveal(bool shown);
    void setRevealed(double amount);
    // What the card says in a state: a change of it crosses over, a change that reads the same
    // (a fraction within the same percentage) does not.
    static std::string wording(const SidebarState& state);
    void crossOver();
    void setBlend(double amount);
    int cardRoom() const;

    QPointer<AppUpdater> updater_;
    UserDefaults* defaults_ = nullptr;
    AppPalette palette_;
    SidebarState shown_;
    // The symbol before the text, none for the spinner.
    std::string iconSymbol_;
    bool everRendered_ = false;
    BannerChrome* card_ = nullptr;
    QLabel* icon_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    QLabel* title_ = nullptr;
    ElidedLineLabel* detail_ = nullptr;
    QLabel* chevron_ = nullptr;
    // On the card: its opacity is how far it is revealed times how far it has crossed over.
    QGraphicsOpacityEffect* fade_ = nullptr;
    double revealed_ = 0;
    double revealTarget_ = 0;
    std::unique_ptr<TimerHandle> revealTimer_;
    // The card as it looked before the change it crosses over from, drawn beneath it fading out.
    QPixmap previous_;
    int previousHeight_ = 0;
    double blend_ = 1;
    std::unique_ptr<TimerHandle> blendTimer_;
};

} // namespace morvane
