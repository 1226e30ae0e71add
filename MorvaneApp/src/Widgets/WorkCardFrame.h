#pragma once

// The frame every tinted work card shares (command steps, git, host commands, plans): full
// width, 12 points of inset left and right and 10 above and below, the card's colour at 6 %
// behind the content in a rounded rectangle of 8-point corners, and a 1-point border of the
// colour inside that shape. Cards put their content in `contentLayout()`.

#include <QWidget>

#include "Theme/AppPalette.h"

class QVBoxLayout;

namespace morvane {

class WorkCardFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr double fillOpacity = 0.06;
    static constexpr double standardBorderOpacity = 0.16;

    // No tint: the palette's accent.
    explicit WorkCardFrame(QWidget* parent = nullptr);
    ~WorkCardFrame() override;

    void setTint(const ThemeColour& tint);
    const ThemeColour& tint() const { return tint_; }
    // The plan card draws a fainter border.
    void setBorderOpacity(double opacity);
    QVBoxLayout* contentLayout() const { return content_; }

    // Only content that wraps makes the height depend on the width; otherwise the layout's
    // size hint stands, and a card of single lines keeps its height inside other layouts.
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeColour tint_;
    double borderOpacity_ = standardBorderOpacity;
    QVBoxLayout* content_ = nullptr;
};

// The tinted card shape every card draws behind its content: the widget's whole rectangle with
// rounded corners, the colour at `fillOpacity` inside and a 1-point border of it at
// `borderOpacity`, drawn inside the shape so that it is never clipped.
void paintTintedCard(QWidget& widget, const QColor& colour, double fillOpacity, double borderOpacity,
                     double cornerRadius = 8);

} // namespace morvane
