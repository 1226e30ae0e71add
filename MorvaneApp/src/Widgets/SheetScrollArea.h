#pragma once

// The scrolling body of a sheet that may be taller than the screen: as tall as its content while
// the whole sheet fits on the screen it stands on, and no taller than leaves the sheet's other
// rows (its title, its buttons) and its window frame on that screen, scrolling the rest. Made
// for a sheet whose layout fixes its size to its content; the sheet's rows outside the body
// keep their place. A sheet that grows past the bottom of its screen (a row shown below a field
// near the bottom) moves up until it fits, so that its buttons stay in view.

#include <QScrollArea>

namespace morvane {

class SheetScrollArea final : public QScrollArea {
    Q_OBJECT
public:
    // `content` becomes the body, owned by the area.
    SheetScrollArea(QWidget* content, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The most the body may take of the screen's height now.
    int heightAllowed() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The body's height as its content wants it, before the screen bounds it.
    int contentHeight() const;
    void refit();
    // Moves the sheet up when its bottom is below the screen's available area.
    void keepOnScreen();

    bool refitting_ = false;
};

} // namespace morvane
