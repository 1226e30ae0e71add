#pragma once

// A one-pixel rule in the theme's hairline colour, between list entries, panels or a page and
// its bar. The colour is taken when it paints, so a change of appearance needs nothing more.

#include <QWidget>

namespace morvane {

class HairlineDivider final : public QWidget {
public:
    // A horizontal rule fills its width; a vertical one its height.
    explicit HairlineDivider(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace morvane
