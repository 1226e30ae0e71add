#pragma once

// The round button that floats over the bottom of the transcript once the user has scrolled
// away from its end; a press brings the newest message back. Where it sits and when it shows
// are the list's.

#include <QAbstractButton>
#include <functional>

#include "Theme/AppPalette.h"

namespace morvane {

class JumpToBottomButton : public QAbstractButton {
    Q_OBJECT
public:
    // The circle's diameter; the widget is larger by the shadow's room on every side.
    static constexpr int diameter = 30;
    static constexpr int shadowRoom = 5;

    explicit JumpToBottomButton(std::function<void()> action, QWidget* parent = nullptr);

    // The palette's `accent` colours the chevron.
    void setColours(const AppPalette& palette);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    std::function<void()> action_;
    ThemeColour accent_;
};

} // namespace morvane
