#pragma once

// The look of the orchestration effort in the composers. `OrchestraGlow` lays a slowly pulsing
// glow border over the view it decorates while it is active: the border stays inside that
// view, its shadows spread beyond it, and clicks pass through to the view. `OrchestraEffortLabel`
// is "Radodedov" with breathing sparkles, for the effort menus. Both draw in the orchestration
// colour and stand still under reduced motion. Their numbers are OrchestraGlowLook.h. Main
// thread only.

#include <QWidget>
#include <memory>

#include "MorvaneAppRules/OrchestraGlowLook.h"

namespace morvane {

class TimerHandle;

class OrchestraGlow final : public QWidget {
    Q_OBJECT
public:
    // Decorates `target`; lives as its sibling, above it, and goes with it.
    OrchestraGlow(QWidget* target, double cornerRadius, double peakBrightness);
    ~OrchestraGlow() override;

    void setActive(bool active);
    bool active() const { return active_; }
    bool pulsing() const { return pulsing_; }
    bool settled() const { return settled_; }
    // The overlay's share of its full look, 0 when gone: the 0.3 s fade of a change of `active`.
    double presence() const { return presence_; }
    // The look drawn now: dim under reduced motion, else where the pulse has got to.
    OrchestraGlowLook::Glow look() const;

    // How far the shadows reach beyond the decorated view.
    static constexpr int spread = 26;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    void settle();
    void setPulsing(bool pulsing);
    void animate(std::chrono::milliseconds step);

    QWidget* target_;
    double cornerRadius_;
    double peakBrightness_;
    bool active_ = false;
    bool pulsing_ = false;
    bool settled_ = false;
    double presence_ = 0;
    double pulseSeconds_ = 0;
    std::unique_ptr<TimerHandle> ticks_;
};

class OrchestraEffortLabel final : public QWidget {
    Q_OBJECT
public:
    explicit OrchestraEffortLabel(QWidget* parent = nullptr);
    ~OrchestraEffortLabel() override;

    bool twinkle() const { return twinkle_; }
    OrchestraGlowLook::Sparkle sparkle() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool twinkle_ = false;
    double breathSeconds_ = 0;
    std::unique_ptr<TimerHandle> ticks_;
};

} // namespace morvane
