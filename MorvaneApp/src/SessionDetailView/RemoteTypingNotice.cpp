/*
 * Paints a rounded notice holding a tinted glyph, a title and the tail of a draft. New values
 * enter through setNotice, which stores them, then recolours the labels and refits the text.
 * fitText passes the stored draft to headTruncated, which measures candidate cuts with lineCount.
 * fittedWidth_ holds the width of the last fit, and -1 in it forces the next one, so a change of
 * text or size resets it before calling fitText.
 */
#include "SessionDetailView/RemoteTypingNotice.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Lays the text out as the wrapping label would and counts the lines: "a\nb" gives 2 however wide
// the label is.
int lineCount(const QString& text, const QFont& font, int width) {
    // The label breaks at a newline; the layout does so only at a line separator.
    QString laid = text;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    int count = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides where this line ends, so it must be set before createLine asks for the
        // next one.
        line.setLineWidth(width);
        ++count;
    }
    layout.endLayout();
    return count;
}

} // namespace

QString headTruncated(const QString& whole, const QFont& font, int width, int lines) {
    if (whole.isEmpty() || width <= 0) return whole;
    // Another device may send a long draft: no character is narrower than half a pixel, so only
    // its end can show, and only that is laid out.
    const qsizetype most = static_cast<qsizetype>(lines) * width * 2;
    const QString text = whole.size() > most ? whole.right(most) : whole;
    // A draft already shortened to its tail skips this return even if the tail fits, because it
    // still needs the ellipsis.
    if (text.size() == whole.size() && lineCount(text, font, width) <= lines) return text;
    // The shortest cut from the front that fits, found by halving: fewer lines the later it starts.
    const QString ellipsis = QStringLiteral("\u2026");
    // high is a cut known to fit, or the text's end, which leaves the ellipsis alone. With 8
    // characters where cuts from 3 on fit: 4 fits, 2 does not, 3 fits, so the result starts at
    // index 3.
    qsizetype low = 1, high = text.size();
    while (low < high) {
        const qsizetype middle = low + (high - low) / 2;
        if (lineCount(ellipsis + text.mid(middle), font, width) <= lines)
            high = middle;
        else
            low = middle + 1;
    }
    // Never start inside a surrogate pair.
    if (low < text.size() && text.at(low).isLowSurrogate()) ++low;
    return ellipsis + text.mid(low);
}

RemoteTypingNoticeView::RemoteTypingNoticeView(QWidget* parent) : QWidget(parent) {
    setFont(TextStyles::font(TextStyle::callout));
    setToolTip(qs(ComposerText::typingHelp));
    setAccessibleName(QStringLiteral("Typing on another device"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding);
    column->setSpacing(4);

    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    const int side = QFontMetrics(font()).height();
    glyph_ = new QLabel(this);
    glyph_->setFixedSize(side, side);
    line->addWidget(glyph_);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(font());
    line->addWidget(title_, 1);
    column->addLayout(line);

    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setFont(font());
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Ignoring the width hint keeps a long draft from widening the notice; the text is fitted to
    // the width the layout gives.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text_->hide();
    column->addWidget(text_);
    recolour();
}

void RemoteTypingNoticeView::setNotice(const RemoteTypingNotice& notice, const QColor& accent) {
    // Repeated values cost nothing once a text has been fitted; before that, even a notice equal
    // to the default one goes through.
    if (notice == notice_ && accent == accent_ && fittedWidth_ >= 0) return;
    notice_ = notice;
    accent_ = accent;
    title_->setText(QString::fromStdString(remoteTypingTitle(notice_)));
    title_->setAccessibleName(title_->text());
    text_->setVisible(!notice_.text.empty());
    // The width may be unchanged while the text is new, and fitText would then stop at its width
    // check.
    fittedWidth_ = -1;
    recolour();
    fitText();
}

void RemoteTypingNoticeView::fitText() {
    // The text spans the notice inside its padding.
    const int available = width() - 2 * horizontalPadding;
    if (available == fittedWidth_) return;
    fittedWidth_ = available;
    // At least 1 pixel is passed, since headTruncated returns the whole draft for a width of zero
    // or less.
    text_->setText(headTruncated(QString::fromStdString(notice_.text), text_->font(), std::max(1, available),
                                 remoteTypingTextLines));
}

void RemoteTypingNoticeView::recolour() {
    // Until setNotice brings a valid accent, as during construction, the palette's highlight
    // colour stands in.
    const QColor accent = accent_.isValid() ? accent_ : palette().color(QPalette::Highlight);
    glyph_->setPixmap(SymbolIcons::tinted("ellipsis.bubble", glyph_->width(), accent, devicePixelRatioF()));
    TextColours::setTextColour(*title_, accent);
    TextColours::setTextColour(*text_, TextColours::secondary(*this));
}

void RemoteTypingNoticeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TextColours::withOpacity(TextColours::quaternary(*this), 0.5));
    painter.drawRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
}

void RemoteTypingNoticeView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Refits after a change of height alone too, always from the full draft in notice_, so
    // widening brings back words cut earlier.
    fittedWidth_ = -1;
    fitText();
}

void RemoteTypingNoticeView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) recolour();
}

} // namespace morvane
