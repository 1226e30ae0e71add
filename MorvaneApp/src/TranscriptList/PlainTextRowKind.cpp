/*
 * Draws plain text rows and works out their heights through one shared routine, layOut, so that
 * the measured height and the painted lines agree. A widget keeps its finished layout between
 * paints and breaks the lines again only when it is given a row or its width changes. Binding,
 * unbinding and binding again lets one widget serve many rows.
 */
#include "TranscriptList/PlainTextRowKind.h"

#include <QPaintEvent>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <QWidget>
#include <cmath>

namespace morvane {

namespace {

// The text with its line breaks as the layout takes them.
QString layoutText(const QString& text) {
    if (!text.contains(QLatin1Char('\n'))) return text;
    // QTextLayout does not end a line at "\n", only at the Unicode separator.
    QString lines = text;
    lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return lines;
}

class PlainTextRowWidget : public QWidget {
public:
    PlainTextRowWidget(const QFont& font, QWidget* parent) : QWidget(parent) {
        setFont(font);
        setAttribute(Qt::WA_OpaquePaintEvent, false);
    }

    void showRow(const PlainTextRow& row, const QFont& font) {
        row_ = row;
        // The widget draws in the font its kind measured with, whatever it inherits.
        setFont(font);
        setAccessibleName(row.text.left(200));
        // No width equals -1, so a widget still without width is laid out by its first resize.
        laidOutWidth_ = -1;
        // A new widget gets its width only after binding.
        if (width() > 0) layOut();
        update();
    }
    void clear() {
        row_ = {};
        layout_.clearLayout();
        laidOutWidth_ = -1;
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        // Line breaks depend on the width alone, so a change of height keeps them.
        if (width() != laidOutWidth_) layOut();
    }
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setPen(palette().color(row_.tone == PlainTextRow::Tone::secondary ? QPalette::PlaceholderText
                                                                                  : QPalette::WindowText));
        // Only the lines that meet the exposed area are drawn.
        layout_.draw(&painter, QPointF(0, 0), {}, event->rect());
    }

private:
    void layOut() {
        PlainTextRowKind::layOut(layout_, row_.text, font(), width());
        laidOutWidth_ = width();
    }

    PlainTextRow row_;
    int laidOutWidth_ = -1;
    QTextLayout layout_;
};

} // namespace

// Stacks the lines from y = 0: three lines of 17 pixels sit at 0, 17 and 34, and the answer is 51.
int PlainTextRowKind::layOut(QTextLayout& layout, const QString& text, const QFont& font, int width) {
    layout.setText(layoutText(text));
    layout.setFont(font);
    QTextOption option;
    // A long path or address breaks anywhere rather than running past the row.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // Keeps the shaped text after endLayout, so repeated paints need not shape it again.
    layout.setCacheEnabled(true);
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return int(std::ceil(y));
}

int PlainTextRowKind::measure(const TranscriptListRow& row, int width, const TranscriptRowState&) {
    const PlainTextRow* value = row.valueAs<PlainTextRow>();
    // A row holding another type of value takes no height, and bind shows it as empty text.
    if (!value) return 0;
    QTextLayout layout;
    return layOut(layout, value->text, font_, width);
}

QWidget* PlainTextRowKind::createWidget(QWidget* parent) {
    return new PlainTextRowWidget(font_, parent);
}

void PlainTextRowKind::bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState) {
    const PlainTextRow* value = row.valueAs<PlainTextRow>();
    // The cast holds only for widgets made by createWidget of this kind.
    static_cast<PlainTextRowWidget&>(widget).showRow(value ? *value : PlainTextRow{}, font_);
}

void PlainTextRowKind::unbind(QWidget& widget) {
    static_cast<PlainTextRowWidget&>(widget).clear();
}

} // namespace morvane
