#pragma once

// The small parts every transcript row is made of: the palette's and the text's colours, symbol
// images tinted and set in a fixed column, labels cut to a number of lines or to one line with
// an ellipsis in the middle, and the placeholder of a line still being written.

#include <QColor>
#include <QLabel>
#include <QMargins>
#include <QString>
#include <QWidget>
#include <string_view>

#include "Theme/AppPalette.h"
#include "Widgets/TextColours.h"

namespace morvane {

QString rowText(std::string_view s);

// A symbol image in a fixed-width column, tinted.
class SymbolLabel : public QLabel {
public:
    SymbolLabel(int columnWidth, int iconSize, QWidget* parent = nullptr);
    void setSymbol(std::string_view symbol, const QColor& colour);
    // Drawn turned by `degrees` about its centre.
    void setRotation(int degrees);
    const QString& symbol() const { return symbol_; }
    // The label's height for a symbol of `iconSize`.
    static constexpr int heightFor(int iconSize) { return iconSize + 2; }

private:
    void redraw();
    int iconSize_;
    QString symbol_;
    QColor colour_;
    int rotation_ = 0;
};

// Plain text wrapped onto at most `maxLines` lines (0: as many as it needs); what does not fit is
// cut off below the last line.
class ClampedLabel : public QLabel {
public:
    explicit ClampedLabel(int maxLines = 0, QWidget* parent = nullptr);
    void setMaxLines(int maxLines);
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int clamp(int height) const;
    int maxLines_;
};

// The height of plain text in `font` as a selectable label lays it out: one block per line
// break, each wrapped at word boundaries to `width` (negative: not wrapped), lines set one
// under the other at their whole-pixel heights.
int plainTextHeight(const QString& text, const QFont& font, int width);
// The same, cut to `maxLines` lines of `font` (0: as many as it needs), as `ClampedLabel`.
int clampedTextHeight(const QString& text, const QFont& font, int width, int maxLines);

// How a row of a symbol column beside clamped, selectable text is laid out. The rows build
// their layouts from it and the list measures them from it, so the two cannot drift apart.
struct SymbolTextLayout {
    int column = 16;   // the symbol's column
    int iconSize = 12; // the symbol's (see SymbolLabel::heightFor)
    int spacing = 6;   // between the column and the text
    QMargins margins{0, 1, 0, 1};
    int maxLines = 0; // 0: as many as the text needs
    bool wrap = true;

    // The height at `width` of such a row showing `text` in `font`.
    int heightForWidth(const QString& text, const QFont& font, int width) const;
};

// The skeleton bar that holds a summary line's place while it is written.
class SkeletonBar : public QWidget {
public:
    static constexpr int width = 150, height = 10;
    explicit SkeletonBar(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {width, height}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A widget's height at a width: its layout's when that depends on the width, else its hint.
int measuredHeight(const QWidget& widget, int width);

} // namespace morvane
