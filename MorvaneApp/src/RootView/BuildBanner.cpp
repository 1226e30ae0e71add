/*
 * Lays out a one-row strip in the style chosen for the build's channel and paints its background
 * by hand. The constructor settles once whether there is a style. Without one it stops before
 * creating any label, so applyFonts and paintEvent must test style_ before they touch the label
 * pointers. With one, applyFonts runs at the end of construction and again after each font change,
 * and paintEvent draws the fill and the tag's capsule beneath the labels.
 */
#include "RootView/BuildBanner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "Foundation/QtText.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Everything on the strip is white, a little softened.
QColor bannerInk(double opacity = 0.92) {
    QColor ink(Qt::white);
    ink.setAlphaF(float(opacity));
    return ink;
}

void setBannerInk(QLabel& label, const QColor& colour) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, colour);
    label.setPalette(palette);
}

} // namespace

BuildBanner::BuildBanner(BuildInfo info, QWidget* parent)
    : QWidget(parent), info_(std::move(info)), style_(BuildBannerRules::style(info_.channel)) {
    setObjectName(QStringLiteral("BuildBanner"));
    if (!style_) {
        setVisible(false);
        setFixedHeight(0);
        return;
    }
    setAccessibleName(qs(style_->title));
    setToolTip(qs(style_->tooltip(info_.version, info_.buildLabel)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 5, 12, 5);
    row->setSpacing(8);
    symbol_ = new QLabel(this);
    title_ = new QLabel(qs(style_->title), this);
    label_ = new QLabel(qs(info_.buildLabel), this);
    tag_ = new QLabel(qs(BuildBannerRules::experimentalTag), this);
    for (QLabel* text : {title_, label_, tag_})
        text->setTextFormat(Qt::PlainText);
    tag_->setContentsMargins(6, 2, 6, 2);
    tag_->setAlignment(Qt::AlignCenter);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    // The stretching spacer holds the symbol and title at the left and pushes the revision label
    // and tag to the right, at least 12 apart.
    row->addSpacerItem(new QSpacerItem(12, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addWidget(tag_, 0, Qt::AlignVCenter);
    setBannerInk(*title_, bannerInk());
    setBannerInk(*label_, bannerInk(0.92 * 0.85));
    setBannerInk(*tag_, bannerInk());
    applyFonts();
}

void BuildBanner::applyFonts() {
    if (!style_) return;
    // Converts points to pixels at 96 per inch and rounds to the nearest: a symbolSize of 11 at
    // scale 1 gives 14.67, and adding 0.5 before the cut makes it 15.
    const int side = int(style_->symbolSize * TextStyles::scale() * 96.0 / 72.0 + 0.5);
    symbol_->setPixmap(SymbolIcons::tinted(style_->symbol, side, bannerInk(), devicePixelRatioF()));
    QFont title = TextStyles::font(TextStyle::body);
    title.setWeight(QFont::DemiBold);
    title_->setFont(title);
    label_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    QFont tag = TextStyles::font(TextStyle::caption2);
    tag.setWeight(QFont::Black);
    tag.setLetterSpacing(QFont::AbsoluteSpacing, 0.9);
    tag_->setFont(tag);
}

void BuildBanner::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Setting the labels' fonts sends the change event to the labels and not to this widget, so
    // applyFonts does not set itself off again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) applyFonts();
}

void BuildBanner::paintEvent(QPaintEvent*) {
    if (!style_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill;
    fill.setRgbF(float(style_->colour.red), float(style_->colour.green), float(style_->colour.blue), 0.5f);
    painter.fillRect(rect(), fill);
    // The tag's capsule, white at 16 %.
    const QRectF tag = QRectF(tag_->geometry());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, int(255 * 0.16)));
    // A radius of half the height makes the ends full half circles. The geometry is read at each
    // paint, so the capsule follows the tag when the layout moves it, and the label, a child,
    // draws its text on top afterwards.
    painter.drawRoundedRect(tag, tag.height() / 2, tag.height() / 2);
}

} // namespace morvane
