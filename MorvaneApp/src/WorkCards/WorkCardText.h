#pragma once

// The small pieces the work cards are built of: text colours of the appearance in force, a
// symbol in the fixed icon column, and labels that wrap, clip to a number of lines or lose
// their middle. Every text here is drawn as plain text: it comes from the agent or the user.

#include <QLabel>
#include <QWidget>
#include <string_view>
#include <vector>

#include "Theme/AppPalette.h"

class QVBoxLayout;

namespace morvane::WorkCardText {

// The icon column before each label of a card, so that the labels line up.
inline constexpr int iconColumnWidth = 16;

// A column of widgets in `owner` without margins, `spacing` apart.
QVBoxLayout* stack(QWidget* owner, int spacing);

// A symbol of the theme drawn in one colour, centred in the icon column and as tall as the
// first line of the text beside it, so that it sits on that line.
class SymbolLabel : public QLabel {
public:
    explicit SymbolLabel(QWidget* parent = nullptr);
    void setSymbol(std::string_view symbol, const QColor& colour, int iconPixels, int lineHeight);
};

// A plain-text label that wraps onto as many lines as it needs.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent = nullptr, bool selectable = false);
    void setPlain(const QString& text);
};

// Word-wrapped plain text limited to a number of lines, the last one cut at its end with "…".
// The shown text is laid out for the width it gets, and is what a selection copies; without a
// limit, a word wider than the label wraps where the label's height counts it wrapped.
class ClampedTextLabel : public QLabel {
public:
    explicit ClampedTextLabel(QWidget* parent = nullptr, bool selectable = true);
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    // 0: no limit.
    void setLineLimit(int lines);
    int lineLimit() const { return lineLimit_; }
    // The height of the text at `width` within `lineLimit` lines (0: unlimited).
    int textHeightForWidth(int width, int lineLimit) const;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void relayout(int width);
    QString fullText_;
    // Where the shown text holds a break that the full text has not, in ascending order.
    std::vector<qsizetype> insertedBreaks_;
    int lineLimit_ = 0;
    int laidOutWidth_ = -1;
};

} // namespace morvane::WorkCardText
