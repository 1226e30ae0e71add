#pragma once

// The round button that floats over the bottom of the transcript once the user has scrolled
// away from its end; a press brings the newest message back. Where it sits and when it shows
// are the list's; the button slides in from below the list's bottom edge with a fade over
// `slide` (ease-in-out) and leaves the same way, at once under reduced motion.

#include <QAbstractButton>
#include <QRect>
#include <chrono>
#include <functional>
#include <memory>

#include "Theme/AppPalette.h"

namespace morvane {

class TimerHandle;

class JumpToBottomButton : public QAbstractButton {
    Q_OBJECT
public:
    // The circle's diameter; the widget is larger by the shadow's room on every side.
    static constexpr int diameter = 30;
    static constexpr int shadowRoom = 5;
    // The circle's gap to the list's bottom edge while it rests.
    static constexpr int bottomGap = 12;
    static constexpr std::chrono::milliseconds slide{150};

    explicit JumpToBottomButton(std::function<void()> action, QWidget* parent = nullptr);
    ~JumpToBottomButton() override;

    // The palette's `accent` colours the chevron.
    void setColours(const AppPalette& palette);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Where the button rests while shown, in its parent's coordinates.
    void setRestingGeometry(const QRect& rest);
    QRect restingGeometry() const { return rest_; }
    // Slides the button in or out; not animated, it shows or goes at once.
    void setPresented(bool presented, bool animated = true);
    bool isPresented() const { return presented_; }
    // How far it has come in, eased: 0 out of sight below the edge, 1 at rest.
    double presence() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void step();
    void applyPresence();

    std::function<void()> action_;
    ThemeColour accent_;
    QRect rest_;
    bool presented_ = false;
    double progress_ = 0; // of the slide, linear in time
    std::unique_ptr<TimerHandle> slideTimer_;
};

} // namespace morvane
