#pragma once

// The provider status pill: "Status" until a feed arrives, "Operational", or the count of the
// active incidents with their providers; a click, or the pointer resting on it for 450 ms,
// opens the popover that lists the incidents with links to the vendors' pages. What it says is
// StatusIndicatorRules.h for the store's feeds as they are now; nothing at all shows while no
// provider is watched. Main thread only.

#include <QFrame>
#include <QToolButton>
#include <QWidget>
#include <memory>

#include "Theme/AppPalette.h"

class QLabel;

namespace morvane {

namespace StatusIndicatorRules {
enum class Tone;
}

class AppStoreState;
class Dashboards;
class TimerHandle;
class TrackedReader;

class StatusFeedIndicator final : public QWidget {
    Q_OBJECT
public:
    static constexpr int hoverDelayMilliseconds = 450;
    static constexpr int popoverWidth = 340;

    StatusFeedIndicator(std::shared_ptr<AppStoreState> store, Dashboards& dashboards,
                        const AppPalette& palette, bool monochrome, QWidget* parent = nullptr);
    ~StatusFeedIndicator() override;

    QToolButton* pill() const { return pill_; }
    // The open popover, or none.
    QFrame* popover() const { return popover_; }
    bool showingPopover() const { return showingPopover_; }
    bool hovering() const { return hovering_; }

    void setShowingPopover(bool showing);
    // The host's palette changed (the project in context, the colour-vision setting).
    void setAppPalette(const AppPalette& palette);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void render();
    void setHovering(bool hovering);
    void rebuildPopover();
    QColor toneColour(StatusIndicatorRules::Tone tone) const;

    std::shared_ptr<AppStoreState> store_;
    Dashboards& dashboards_;
    AppPalette palette_;
    bool monochrome_;
    bool showingPopover_ = false;
    bool hovering_ = false;
    QToolButton* pill_ = nullptr;
    QFrame* popover_ = nullptr;
    std::unique_ptr<TimerHandle> hoverTask_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
