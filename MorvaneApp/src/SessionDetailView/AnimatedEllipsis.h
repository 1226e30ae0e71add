#pragma once

// The three dots that stand for a working text's final "…" and light up one after another, by
// the wall clock: every line shows the same step at the same moment. They tick every 0.4 s on
// the views' timers while shown, and stand still when the desktop asks for less motion.

#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

namespace morvane {

class TimerHandle;

class AnimatedEllipsis : public QWidget {
    Q_OBJECT
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // No clock: the system's.
    explicit AnimatedEllipsis(QWidget* parent = nullptr, WallClock clock = {});
    ~AnimatedEllipsis() override;

    // 0 (all dim) to 3 (all lit).
    int step() const { return step_; }
    // How opaque dot `index` (0 to 2 from the left) is drawn now.
    double dotOpacity(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void readClock();

    WallClock clock_;
    int step_ = 0;
    std::unique_ptr<TimerHandle> timer_;
};

} // namespace morvane
