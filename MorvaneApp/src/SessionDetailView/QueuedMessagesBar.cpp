/*
 * Shows the waiting messages as a stack of rows and rebuilds that stack when the queue or its
 * worktree changes. The bar holds the last values it was given; setQueue compares new ones with
 * them and, on a difference, discards the old rows and makes new ones. A row builds its parts once
 * in its constructor, and afterwards only its cut text and tinted icons are refreshed, on resize,
 * font or palette changes. A press on cancel goes from the row to the callback given to the bar;
 * the row itself stays until a later setQueue leaves its message out.
 */
#include "SessionDetailView/QueuedMessagesBar.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "Composer/ComposerAttachmentViews.h"
#include "Foundation/QtText.h"
#include "MorvaneAppRules/SendRules.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int queueChipSpacing = 8;

} // namespace

ComposerAttachment queuedComposerAttachment(const QueuedAttachment& queued,
                                            const std::filesystem::path& file) {
    std::vector<ComposerAttachment> made =
        ComposerAttachment::fromFileURLs({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    // When nothing could be made from the URL a default attachment stands in, so the caller still
    // gets one with its path and name filled in.
    ComposerAttachment attachment = made.empty() ? ComposerAttachment{} : std::move(made.front());
    attachment.payload = file;
    attachment.filename = queued.filename;
    return attachment;
}

// The parameter `message` is moved from before the body runs, so everything below reads message_.
QueuedMessageRow::QueuedMessageRow(QueuedMessage message, std::optional<std::string> worktreePath,
                                   std::function<void(const QueuedMessage&)> cancel, QWidget* parent)
    : QWidget(parent), message_(std::move(message)) {
    setFont(TextStyles::font(TextStyle::callout));
    setToolTip(qs(queuedMessageHelp));
    setAccessibleName(QStringLiteral("Queued message"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding);
    column->setSpacing(6);

    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    const int side = QFontMetrics(font()).height();
    clock_ = new QLabel(this);
    clock_->setFixedSize(side, side);
    line->addWidget(clock_);

    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setFont(font());
    text_->setMinimumWidth(1);
    // The label's text has no say in the row's width. Otherwise a long message would widen the row
    // instead of being cut, and each cut would change the width it was measured against.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Holds the whole text, while the label shows the shortened line.
    text_->setAccessibleName(QString::fromStdString(queuedDisplayText(message_)));
    line->addWidget(text_, 1);
    line->addSpacing(8);

    cancelButton_ = new QToolButton(this);
    cancelButton_->setAutoRaise(true);
    cancelButton_->setToolTip(qs(cancelQueuedHelp));
    cancelButton_->setAccessibleName(QStringLiteral("Cancel queued message"));
    cancelButton_->setIconSize(QSize(side, side));
    cancelButton_->setCursor(Qt::PointingHandCursor);
    // The row does not remove itself. message_ stays valid for the length of the call even if the
    // callback leads to setQueue, because rows are deleted later, not at once.
    connect(cancelButton_, &QToolButton::clicked, this, [this, cancel = std::move(cancel)] {
        if (cancel) cancel(message_);
    });
    line->addWidget(cancelButton_);
    column->addLayout(line);

    if (worktreePath && !message_.attachments.empty()) {
        // The strip has no parent at first: the scroll area takes ownership in setWidget, and
        // without chips it is deleted by hand below.
        auto* strip = new QWidget;
        auto* chips = new QHBoxLayout(strip);
        chips->setContentsMargins(0, 2, 0, 2);
        chips->setSpacing(queueChipSpacing);
        for (const QueuedAttachment& queued : message_.attachments) {
            const std::optional<std::filesystem::path> file = queuedAttachmentPath(*worktreePath, queued);
            // A file with no usable path gets no chip and is not counted, so three attachments
            // with one such file give a chipCount_ of 2.
            if (!file) continue;
            chips->addWidget(
                new ComposerAttachmentChip(queuedComposerAttachment(queued, *file), false, strip));
            ++chipCount_;
        }
        chips->addStretch(1);
        if (chipCount_ > 0) {
            auto* scroller = new QScrollArea(this);
            scroller->setFrameShape(QFrame::NoFrame);
            scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroller->setWidgetResizable(true);
            scroller->setWidget(strip);
            // Viewport and strip both stay unfilled so that the rounded background from paintEvent
            // shows through. For the strip this must follow setWidget, which turns its background
            // filling on.
            scroller->viewport()->setAutoFillBackground(false);
            strip->setAutoFillBackground(false);
            // Read after the chips are added, since their height decides it. More chips than fit
            // are clipped at the side and do not widen the row.
            scroller->setFixedHeight(strip->sizeHint().height());
            column->addWidget(scroller);
        } else {
            delete strip;
        }
    }
    recolour();
    elide();
}

// Starts from the message each time, not from the label's current text, so a row that grows wider
// gets its words back. "Fix the build" followed by a second line becomes "Fix the build…", and is
// cut further if the label is narrower than that.
void QueuedMessageRow::elide() {
    // One line: a text of several shows its first, marked as cut.
    const std::string shown = queuedDisplayText(message_);
    QString line = QString::fromStdString(shown);
    const qsizetype newline = line.indexOf(QLatin1Char('\n'));
    if (newline >= 0) line = line.left(newline) + QStringLiteral("\u2026");
    text_->setText(text_->fontMetrics().elidedText(line, Qt::ElideRight, std::max(1, text_->width())));
}

// The colour is baked into the pixmaps, so a palette change needs new ones. The side is read back
// from the clock's fixed size, which the constructor took from the font height.
void QueuedMessageRow::recolour() {
    const QColor secondary = TextColours::secondary(*this);
    const int side = clock_->width();
    clock_->setPixmap(SymbolIcons::tinted("clock", side, secondary, devicePixelRatioF()));
    cancelButton_->setIcon(
        QIcon(SymbolIcons::tinted("xmark.circle.fill", side, secondary, devicePixelRatioF())));
    TextColours::setTextColour(*text_, secondary);
}

void QueuedMessageRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TextColours::withOpacity(TextColours::quaternary(*this), 0.5));
    painter.drawRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
}

void QueuedMessageRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Qt passes the resize to the layout first, so the label already has its new width here.
    if (text_) elide();
}

void QueuedMessageRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The constructor's own font and palette arrive before the parts exist.
    if (!text_ || !cancelButton_) return;
    if (event->type() == QEvent::PaletteChange) recolour();
    if (event->type() == QEvent::FontChange) elide();
}

QueuedMessagesBar::QueuedMessagesBar(std::function<void(const QueuedMessage&)> cancel, QWidget* parent)
    : QWidget(parent), cancel_(std::move(cancel)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(spacing);
    setVisible(false);
}

void QueuedMessagesBar::setQueue(std::vector<QueuedMessage> messages,
                                 std::optional<std::string> worktreePath) {
    // Order counts: the same messages in another order are a change. A further field that a row
    // comes to show must be compared here too, or its changes will not reach the screen.
    const auto same = [](const std::vector<QueuedMessage>& a, const std::vector<QueuedMessage>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].id != b[i].id || a[i].text != b[i].text ||
                a[i].attachments.size() != b[i].attachments.size())
                return false;
            for (std::size_t j = 0; j < a[i].attachments.size(); ++j) {
                const QueuedAttachment& x = a[i].attachments[j];
                const QueuedAttachment& y = b[i].attachments[j];
                if (x.id != y.id || x.filename != y.filename || x.relativePath != y.relativePath)
                    return false;
            }
        }
        return true;
    };
    // A worktree that becomes known later rebuilds the rows even for an unchanged queue, since the
    // chips depend on it. With no rows there is nothing to save, so the call goes on.
    if (!rows_.empty() && same(messages, messages_) && worktreePath == worktreePath_) return;
    messages_ = std::move(messages);
    worktreePath_ = std::move(worktreePath);
    for (QueuedMessageRow* row : rows_) {
        // The change may come from a row's own cancel button, still inside its click: the row
        // leaves the bar now and is destroyed once that event is done with it.
        layout_->removeWidget(row);
        row->hide();
        // From here the bar no longer owns the row, and deleteLater is what frees it.
        row->setParent(nullptr);
        row->deleteLater();
    }
    rows_.clear();
    // Each row gets its own copy of the message and of the callback, and rows_ keeps the order of
    // the queue.
    for (const QueuedMessage& message : messages_) {
        auto* row = new QueuedMessageRow(message, worktreePath_, cancel_, this);
        layout_->addWidget(row);
        rows_.push_back(row);
    }
    setVisible(!rows_.empty());
}

} // namespace morvane
