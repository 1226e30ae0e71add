#pragma once

// One line of plain text that loses its middle (or its end) when it does not fit, so that a
// path or command stays readable at both ends. Line breaks in the text show as spaces.

#include <QColor>
#include <QFont>
#include <QStaticText>
#include <QString>
#include <QWidget>

namespace morvane {

class ElidedLineLabel : public QWidget {
public:
    // With `tipsLongText`, a text over 80 characters is also the tooltip, for the whole of it.
    explicit ElidedLineLabel(Qt::TextElideMode mode, QWidget* parent = nullptr, bool tipsLongText = false);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    // No colour (the default): the palette's text colour.
    void setColour(const QColor& colour);
    // The text as drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor colour_;
    Qt::TextElideMode mode_;
    bool tipsLongText_;
    // The shown line elided and shaped once for a width and font: a list repaints its labels far
    // more often than their words or widths change.
    QStaticText shaped_;
    int shapedWidth_ = -1;
    QFont shapedFont_;
};

} // namespace morvane
