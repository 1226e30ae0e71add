#pragma once

// The streak badge of the home dashboard's header: a lightning bolt that grows, brightens and
// pulses faster as the streak lengthens, the streak's length in days, and a tooltip on streaks
// and freezes. The pulse starts the first time the badge is shown and runs while it lives.
// Main thread only.

#include <QWidget>
#include <cstdint>

#include "MorvaneAppRules/ActivityGridRules.h"

class QAbstractAnimation;
class QSequentialAnimationGroup;

namespace morvane {

class StreakBadge : public QWidget {
    Q_OBJECT
public:
    static constexpr int horizontalPadding = 16;
    static constexpr int verticalPadding = 10;
    static constexpr int spacing = 8;
    static constexpr int numberSpacing = 6;
    static constexpr int boltWidth = 32;
    static constexpr double numberPoints = 26;

    StreakBadge(std::int64_t days, std::int64_t freezes, QWidget* parent = nullptr);
    ~StreakBadge() override;

    std::int64_t days() const { return days_; }
    std::int64_t freezes() const { return freezes_; }
    bool charged() const { return charged_; }
    // The back-and-forth between the resting bolt and the charged one; null without a streak
    // or before the badge was first shown.
    QAbstractAnimation* pulse() const;
    // Where the pulse stands: 0 at rest, 1 fully charged.
    double pulsePhase() const { return phase_; }
    // The bolt as drawn now.
    StreakBadgeRules::BoltLook boltLook() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void charge();

    std::int64_t days_;
    std::int64_t freezes_;
    bool charged_ = false;
    double phase_ = 0;
    QSequentialAnimationGroup* pulse_ = nullptr;
};

} // namespace morvane
