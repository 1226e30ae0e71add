#pragma once

// The segmented control at the top of the sidebar: one plain button per sidebar mode, side by
// side, a pill behind the selected one; the queue's and the control view's segments signal the
// on-device model queue's activity, its frozen state and a file-lock deadlock with their icon's
// glow and tint. It stores nothing: a click reports the segment's mode to the owner, which
// passes the new mode back. Main thread only.

#include <QAbstractButton>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "MorvaneAppRules/SidebarTopSectionRules.h"
#include "Theme/AppPalette.h"

class QVariantAnimation;

namespace morvane {

class AppStoreState;
class FileLocks;
class RootViewState;
class TrackedReader;

class SidebarModeSegment final : public QAbstractButton {
    Q_OBJECT
public:
    SidebarModeSegment(SidebarMode mode, QWidget* parent);

    SidebarMode mode() const { return mode_; }
    bool isSelected() const { return selected_; }
    SidebarModeSwitcherRules::Icon iconLook() const { return icon_; }
    SidebarModeSwitcherRules::Tint tint() const { return tint_; }
    // The foreground as drawn now.
    QColor foreground() const;

    void render(bool selected, const SidebarModeSwitcherRules::Icon& icon,
                SidebarModeSwitcherRules::Tint tint, const QString& help, const AppPalette& palette);
    // Where the glow's pulse stands: 0 clear, 1 at its peak.
    void setPulse(double phase);
    // The glow's current strength, fading in and out when the glowing flag changes.
    double glowStrength() const { return glowStrength_; }
    // The icon, the gap and the title, without padding, with the title's font scaled by `scale`.
    int labelWidth(double scale = 1) const;
    // Below 1 only where even the narrowest padding leaves too little room for the titles.
    void setTitleScale(double scale);
    double titleScale() const { return titleScale_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SidebarMode mode_;
    bool selected_ = false;
    SidebarModeSwitcherRules::Icon icon_;
    SidebarModeSwitcherRules::Tint tint_ = SidebarModeSwitcherRules::Tint::secondary;
    AppPalette palette_ = AppPalette::make(ColorVisionMode::standard, false);
    double pulse_ = 0;
    double glowStrength_ = 0;
    double titleScale_ = 1;
    QVariantAnimation* glowFade_;
};

class SidebarModeSwitcher final : public QWidget {
    Q_OBJECT
public:
    using Activity = SidebarModeSwitcherRules::Activity;

    SidebarModeSwitcher(SidebarMode mode, bool afmActive, std::int64_t afmWaiting, bool afmFrozen,
                        bool deadlocked, std::function<void(SidebarMode)> onSelect,
                        QWidget* parent = nullptr);
    ~SidebarModeSwitcher() override;

    void setMode(SidebarMode mode);
    void setActivity(const Activity& activity);
    void setAppPalette(const AppPalette& palette);

    SidebarMode mode() const { return mode_; }
    const Activity& activity() const { return activity_; }
    SidebarModeSegment* segment(SidebarMode mode) const;
    // The endless pulse of the icons' glow.
    QVariantAnimation* pulse() const { return pulse_; }

    // The root view's switcher: its mode is the window state's `sidebarMode`, `deadlocked` the
    // file locks' deadlocked chats, the queue's counters those of the window state's activity
    // monitor (all zero without one); a click selects the mode on the window state. `store`,
    // whose part `fileLocks` is, and `state` must outlive the switcher.
    static SidebarModeSwitcher* forRootView(std::shared_ptr<AppStoreState> store,
                                            std::shared_ptr<FileLocks> fileLocks, RootViewState& state,
                                            QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    // Equal shares while every title fits its share with the full padding; otherwise each
    // segment its title and an even share of what is left, the padding narrowed, so that no
    // title is ever cut at a large text size in the fixed-width sidebar.
    void placeSegments();

    SidebarMode mode_;
    Activity activity_;
    std::function<void(SidebarMode)> onSelect_;
    AppPalette palette_ = AppPalette::make(ColorVisionMode::standard, false);
    std::array<SidebarModeSegment*, 3> segments_{};
    QVariantAnimation* pulse_;
    std::unique_ptr<TrackedReader> binding_;
};

} // namespace morvane
