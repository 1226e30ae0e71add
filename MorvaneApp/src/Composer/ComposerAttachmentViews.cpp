/*
 * Draws the composer's attachment chips, the strip that holds them, the button that picks files
 * and the picture of the submit key. The bar owns the list: setAttachments matches chips to it,
 * and a chip's remove click comes back through removeAll, which shortens the list, updates the
 * chips and then emits attachmentsChanged. Calling setAttachments alone emits nothing. A chip
 * shows its type icon at first and swaps in a thumbnail decoded on a worker thread.
 */
#include "Composer/ComposerAttachmentViews.h"

#include <QApplication>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <vector>

#include "Composer/ComposerAttachmentThumbnail.h"
#include "Theme/ThemeQt.h"

namespace morvane {
namespace {

constexpr int thumbnailPoints = 26;
constexpr int maxNameWidth = 130;

QColor secondaryColour(const QWidget& widget) {
    return widget.palette().color(QPalette::PlaceholderText);
}

// The remove glyph: a filled circle with a cross cut out of it.
QIcon removeGlyph(const QColor& colour) {
    const int side = 14;
    QPixmap pixmap(side * 2, side * 2);
    // The pixmap has 28 pixels a side but a ratio of 2, so the painter works in 14 units and the
    // glyph stays sharp on dense screens. The ratio has to be set before the painter is opened.
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(1, 1, side - 2, side - 2));
    // Clear mode erases what it covers, so the cross is transparent and the background shows
    // through; the pen's black has no effect.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(QPen(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap));
    // The cross runs from 4.76 to 9.24 on the 14-unit side, which centres it in the circle.
    const qreal a = side * 0.34, b = side * 0.66;
    painter.drawLine(QPointF(a, a), QPointF(b, b));
    painter.drawLine(QPointF(a, b), QPointF(b, a));
    return QIcon(pixmap);
}

// The paper clip, drawn as one stroke and turned on its side.
QIcon paperclipGlyph(const QColor& colour) {
    const int side = 15;
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moving the centre to the origin and back makes the rotation turn about the middle; otherwise
    // it would turn about the top left corner and push the clip partly out of the pixmap.
    painter.translate(side / 2.0, side / 2.0);
    painter.rotate(45);
    painter.translate(-side / 2.0, -side / 2.0);
    QPainterPath clip;
    clip.moveTo(9.6, 4.5);
    clip.lineTo(9.6, 10.6);
    // Each arc starts where the line before it ends, or arcTo would add a joining stroke. This box
    // has its right edge at 9.6 and its middle at 8.5 + 2.1 = 10.6, the point just reached. A
    // sweep of -180 runs clockwise, so it ends on the left edge at 5.4, where the next line
    // starts.
    clip.arcTo(QRectF(5.4, 8.5, 4.2, 4.2), 0, -180);
    clip.lineTo(5.4, 3.6);
    clip.arcTo(QRectF(5.4, 0.8, 5.6, 5.6), 180, -180);
    clip.lineTo(11.0, 11.2);
    clip.arcTo(QRectF(4.0, 7.7, 7.0, 7.0), 0, -180);
    clip.lineTo(4.0, 5.0);
    painter.setPen(QPen(colour, 1.25, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(clip);
    return QIcon(pixmap);
}

// Vertical wheel turns scroll the strip sideways; it has nothing to scroll up or down.
class HorizontalStrip : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    // The larger of the two wheel axes wins, so sideways gestures work as well. A usual wheel
    // notch of 120 moves the strip by 60 pixels, and the scroll bar clamps the value at both ends.
    // Accepting the event keeps a surrounding scroll area from moving too.
    void wheelEvent(QWheelEvent* event) override {
        const QPoint delta = event->angleDelta();
        const int steps = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - steps / 2);
        event->accept();
    }
};

} // namespace

// Paints the icon until setImage delivers a picture that is not null, so the chip keeps its size
// while the decode runs.
class ComposerAttachmentChip::ThumbnailView : public QWidget {
public:
    ThumbnailView(const QIcon& icon, QWidget* parent) : QWidget(parent), icon_(icon) {
        setFixedSize(thumbnailPoints, thumbnailPoints);
    }
    void setImage(QImage image) {
        image_ = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF bounds = rect();
        QPainterPath shape;
        shape.addRoundedRect(bounds, 4, 4);
        // Save and restore limit the clip to the picture; the border drawn afterwards would
        // otherwise lose its outer edge.
        painter.save();
        painter.setClipPath(shape);
        if (!image_.isNull())
            painter.drawImage(bounds, image_);
        else
            icon_.paint(&painter, rect());
        painter.restore();
        painter.setPen(QPen(qColor(AppTheme::hairline()), 0.5));
        // An inset of half the pen's width keeps the whole stroke inside the widget.
        painter.drawRoundedRect(bounds.adjusted(0.25, 0.25, -0.25, -0.25), 4, 4);
    }

private:
    QIcon icon_;
    QImage image_;
};

ComposerAttachmentChip::ComposerAttachmentChip(ComposerAttachment attachment, bool removable, QWidget* parent)
    : QWidget(parent), attachment_(std::move(attachment)) {
    // Read from attachment_, because the parameter has been moved from by now.
    const QString name = QString::fromStdString(attachment_.filename);
    // Tooltips render text that looks like markup, so a file named "<b>a</b>.txt" has to be
    // escaped to show as it is. The label below gets the same result by being set to plain text.
    setToolTip(Qt::convertFromPlainText(name));
    setAttribute(Qt::WA_Hover);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 4, 6, 4);
    layout->setSpacing(6);

    thumbnail_ = new ThumbnailView(attachment_.typeIcon(), this);
    layout->addWidget(thumbnail_, 0, Qt::AlignVCenter);

    auto* label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    label->setFont(caption);
    // Cutting in the middle keeps both the start of the name and its extension readable.
    label->setText(QFontMetrics(caption).elidedText(name, Qt::ElideMiddle, maxNameWidth));
    label->setMaximumWidth(maxNameWidth);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(label, 0, Qt::AlignVCenter);

    if (removable) {
        removeButton_ = new QToolButton(this);
        removeButton_->setAutoRaise(true);
        removeButton_->setIcon(removeGlyph(secondaryColour(*this)));
        removeButton_->setIconSize(QSize(14, 14));
        removeButton_->setToolTip(QStringLiteral("Remove attachment"));
        removeButton_->setAccessibleName(QStringLiteral("Remove attachment"));
        removeButton_->setFixedSize(16, 16);
        connect(removeButton_, &QToolButton::clicked, this, &ComposerAttachmentChip::removeRequested);
        layout->addWidget(removeButton_, 0, Qt::AlignVCenter);
    }

    // Content that cannot be an image keeps its icon, and no thumbnailSettled follows from here.
    if (!attachment_.mayHaveImage()) return;
    // Asks for 52 pixels to fill 26 points at double density. Passing this as the receiver drops
    // the callback once the chip is gone, which is what makes capturing this valid. A null result
    // leaves the icon in place but still emits thumbnailSettled.
    loadComposerAttachmentThumbnail(attachment_, thumbnailPoints * 2, this, [this](QImage image) {
        hasThumbnail_ = !image.isNull();
        if (hasThumbnail_) thumbnail_->setImage(std::move(image));
        Q_EMIT thumbnailSettled();
    });
}

void ComposerAttachmentChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(qColor(AppTheme::hairline()), 1));
    painter.setBrush(qColor(AppTheme::surface()));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

void ComposerAttachmentChip::changeEvent(QEvent* event) {
    // The glyph is drawn in the palette's colour, so a change of appearance redraws it.
    if (event->type() == QEvent::PaletteChange && removeButton_)
        removeButton_->setIcon(removeGlyph(secondaryColour(*this)));
    QWidget::changeEvent(event);
}

void ComposerAttachmentChip::enterEvent(QEnterEvent* event) {
    auto* dim = new QGraphicsOpacityEffect(this);
    dim->setOpacity(0.85);
    // The widget owns its effect and deletes the previous one, so passing null in leaveEvent both
    // removes and frees it.
    setGraphicsEffect(dim);
    QWidget::enterEvent(event);
}

void ComposerAttachmentChip::leaveEvent(QEvent* event) {
    setGraphicsEffect(nullptr);
    QWidget::leaveEvent(event);
}

ComposerAttachmentBar::ComposerAttachmentBar(QWidget* parent) : QWidget(parent) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new HorizontalStrip(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll_);
    content->setAutoFillBackground(false);
    row_ = new QHBoxLayout(content);
    row_->setContentsMargins(0, 2, 0, 2);
    row_->setSpacing(8);
    // The stretch stays the last item and takes the spare width, which packs the chips to the
    // left.
    row_->addStretch(1);
    // The content needs its layout before it is handed to the scroll area, or it may not be shown.
    scroll_->setWidget(content);
    outer->addWidget(scroll_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ComposerAttachmentBar::setAttachments(std::vector<ComposerAttachment> attachments) {
    if (attachments == attachments_) return;
    attachments_ = std::move(attachments);
    std::vector<ComposerAttachmentChip*> previous = std::move(chips_);
    chips_.clear();
    for (const ComposerAttachment& attachment : attachments_) {
        // Compares the whole attachment, not only its id. Going from A, B, C to A, C keeps the
        // chips of A and C with their loaded thumbnails and drops B's. A reused slot is set to
        // null so that two equal entries cannot share one chip.
        auto reused = std::find_if(previous.begin(), previous.end(), [&](ComposerAttachmentChip* chip) {
            return chip && chip->attachment() == attachment;
        });
        ComposerAttachmentChip* chip = nullptr;
        if (reused != previous.end()) {
            chip = *reused;
            *reused = nullptr;
        } else {
            chip = new ComposerAttachmentChip(attachment, true, row_->parentWidget());
            // The id is captured by value, since attachments_ is replaced while the handler runs.
            connect(chip, &ComposerAttachmentChip::removeRequested, this,
                    [this, id = attachment.id] { removeAll(id); });
        }
        chips_.push_back(chip);
    }
    // A stale chip may be the one whose button is being clicked right now, so it must outlive the
    // signal and is deleted later.
    for (ComposerAttachmentChip* stale : previous)
        if (stale) stale->deleteLater();
    // Put the chips in list order ahead of the stretch.
    for (int i = 0; i < static_cast<int>(chips_.size()); ++i) {
        row_->removeWidget(chips_[i]);
        row_->insertWidget(i, chips_[i], 0, Qt::AlignVCenter);
        // A layout shows a new child only on the next loop turn and measures hidden children
        // as nothing, which would size the strip to its margins alone.
        chips_[i]->show();
    }
    const int rowHeight = row_->sizeHint().height();
    scroll_->setFixedHeight(rowHeight);
    setFixedHeight(rowHeight);
}

void ComposerAttachmentBar::removeAll(const std::string& id) {
    // Works on a copy because setAttachments compares its argument with attachments_; a list
    // edited in place would look unchanged and leave the old chip standing.
    std::vector<ComposerAttachment> kept;
    for (const ComposerAttachment& attachment : attachments_)
        if (attachment.id != id) kept.push_back(attachment);
    setAttachments(std::move(kept));
    Q_EMIT attachmentsChanged(attachments_);
}

ComposerAttachButton::ComposerAttachButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    setFixedSize(24, 24);
    setIcon(paperclipGlyph(secondaryColour(*this)));
    setIconSize(QSize(15, 15));
    setToolTip(QStringLiteral("Attach files or images"));
    setAccessibleName(QStringLiteral("Attach files or images"));
    connect(this, &QToolButton::clicked, this, &ComposerAttachButton::openPicker);
}

void ComposerAttachButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) setIcon(paperclipGlyph(secondaryColour(*this)));
    QToolButton::changeEvent(event);
}

void ComposerAttachButton::openPicker() {
    // open() returns at once, so a further click could start a second dialog. The finished signal
    // comes for both accept and cancel, and either one clears the flag.
    if (importing_) return;
    importing_ = true;
    auto* dialog = new QFileDialog(window(), QStringLiteral("Attach files or images"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        importing_ = false;
        if (result != QDialog::Accepted) return;
        auto attachments = ComposerAttachment::fromFileURLs(dialog->selectedUrls());
        if (!attachments.empty()) Q_EMIT picked(attachments);
    });
    dialog->open();
}

SubmitKeyIcon::SubmitKeyIcon(SubmitKeyMode mode, QWidget* parent) : QWidget(parent), mode_(mode) {
    // Lets clicks pass through the picture to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SubmitKeyIcon::setMode(SubmitKeyMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    // The size hint depends on the mode, so the layout has to ask again as well as the picture
    // being repainted.
    updateGeometry();
    update();
}

namespace {

struct KeyCapPart {
    QString glyph;
    int pixels;
};

// Return alone is one large glyph; with the modifier, the two sit side by side a pixel apart.
std::vector<KeyCapPart> keyCapParts(SubmitKeyMode mode) {
    if (mode == SubmitKeyMode::returnSends) return {{QStringLiteral("⏎"), 16}};
    return {{QStringLiteral("Ctrl"), 10}, {QStringLiteral("⏎"), 12}};
}

QFont keyCapFont(const QFont& base, int pixels, qreal scale) {
    QFont font = base;
    // Sizes are cut to whole pixels and never go below 6: at scale 0.55, 10 pixels become 5 and
    // are raised to 6.
    font.setPixelSize(std::max(6, static_cast<int>(pixels * scale)));
    font.setWeight(QFont::DemiBold);
    return font;
}

// Measured by the ink of the fonts it is drawn in: hinted glyphs do not shrink in proportion,
// and the return glyph's ink reaches past its advance. Side by side the parts sit a pixel
// apart; stacked, a pixel above one another.
QSizeF keyCapSize(const QFont& base, SubmitKeyMode mode, qreal scale, bool stacked) {
    QSizeF size;
    for (const KeyCapPart& part : keyCapParts(mode)) {
        const QRectF ink = QFontMetricsF(keyCapFont(base, part.pixels, scale)).tightBoundingRect(part.glyph);
        if (stacked) {
            // The one-pixel gap is added only once a part is already there: heights of 8 and 9
            // stack to 18, and a single part gets no gap.
            size.rheight() += ink.height() + (size.height() > 0 ? 1 : 0);
            size.rwidth() = std::max(size.width(), ink.width());
        } else {
            size.rwidth() += ink.width() + (size.width() > 0 ? 1 : 0);
            size.rheight() = std::max(size.height(), ink.height());
        }
    }
    return size;
}

bool fits(const QSizeF& size, const QSizeF& room) {
    return size.width() <= room.width() && size.height() <= room.height();
}

} // namespace

QSize SubmitKeyIcon::sizeHint() const {
    // The 4 added pixels are the ones paintEvent sets aside as room around the glyphs.
    return keyCapSize(font(), mode_, 1, false).toSize() + QSize(4, 4);
}

void SubmitKeyIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    // A send button narrower than the picture stacks the modifier above the return glyph, which
    // shrinks far less than a row would, and then gets glyphs as small as it needs rather than
    // cut-off ones, with room at each side for the glyphs' smoothed edges.
    const QSizeF room(width() - 4, height() - 4);
    // The arrangement is chosen at full size and then kept while shrinking, so a smaller scale
    // never switches back to a row.
    const bool stacked = !fits(keyCapSize(font(), mode_, 1, false), room);
    qreal scale = 1;
    QSizeF size = keyCapSize(font(), mode_, scale, stacked);
    // Shrinks in steps of 0.05 down to about 0.4 and then draws whatever size was reached, so the
    // loop ends even in a tiny widget.
    while (!fits(size, room) && scale > 0.4) {
        scale -= 0.05;
        size = keyCapSize(font(), mode_, scale, stacked);
    }
    qreal x = std::floor((width() - size.width()) / 2);
    qreal y = std::floor((height() - size.height()) / 2);
    const qreal middle = height() / 2.0;
    for (const KeyCapPart& part : keyCapParts(mode_)) {
        const QFont font = keyCapFont(this->font(), part.pixels, scale);
        const QRectF ink = QFontMetricsF(font).tightBoundingRect(part.glyph);
        painter.setFont(font);
        if (stacked) {
            const qreal left = std::floor((width() - ink.width()) / 2);
            // drawText takes the baseline, whereas y is the top of the ink. With y = 3 and ink
            // reaching 9 above the baseline, ink.top() is -9 and the baseline lands at 12.
            painter.drawText(QPointF(left - ink.left(), y - ink.top()), part.glyph);
            y += ink.height() + 1;
        } else {
            // Each part is centred by its own ink, as the two differ in height: with the middle at
            // 12 and an ink centre of -4, the baseline is 16.
            painter.drawText(QPointF(x - ink.left(), middle - ink.center().y()), part.glyph);
            x += ink.width() + 1;
        }
    }
}

} // namespace morvane
