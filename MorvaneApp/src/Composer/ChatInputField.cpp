/*
 * Wraps a plain-text editor in a widget whose wanted height follows the laid-out text. Text,
 * layout, font, show and window-resize events all lead to recomputeHeight, which stores a target
 * and queues at most one reportHeight; that later step updates wantedHeight_ and tells the host.
 * The editor's signals for sending, attachments and drop state are passed on unchanged. Auto focus
 * is a pending flag, tried again on show, reparenting and layout until the editor is visible.
 */
#include "Composer/ChatInputField.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "Composer/ChatInputHeight.h"
#include "Composer/ComposerTextView.h"

namespace morvane {
namespace {

constexpr double verticalInsets = 2.0 * ComposerTextView::verticalInset;

// One line as the editor's document layout sets it: leading included, rounded up per line.
double lineHeightOf(const QFont& font) {
    QTextLayout layout(QStringLiteral("X"), font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLeadingIncluded(true);
    // Setting the width is what lays the line out, so height() and leading() are read after it;
    // the huge width rules out wrapping.
    line.setLineWidth(1e6);
    layout.endLayout();
    double height = line.height();
    // Negative leading packs lines closer than their height: with -1.5, ceil gives -1, so one
    // pixel comes off.
    if (line.leading() < 0) height += std::ceil(line.leading());
    return height;
}

} // namespace

ChatInputField::ChatInputField(QWidget* parent) : QWidget(parent), editor_(new ComposerTextView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(editor_);
    setFocusProxy(editor_);
    // Starting from the resting height means the recompute at the end queues a report only if the
    // editor differs from it by more than half a pixel.
    wantedHeight_ = restingHeight();
    reportedHeight_ = targetHeight_ = wantedHeight_;
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        if (!replacingText_) Q_EMIT textEdited(text());
        recomputeHeight();
    });
    connect(editor_, &ComposerTextView::laidOut, this, [this] {
        recomputeHeight();
        attemptAutoFocus();
    });
    connect(editor_, &ComposerTextView::sendRequested, this, &ChatInputField::sendRequested);
    connect(editor_, &ComposerTextView::attachmentsReceived, this, &ChatInputField::attachmentsReceived);
    connect(editor_, &ComposerTextView::dropTargetedChanged, this, &ChatInputField::dropTargetedChanged);
    recomputeHeight();
}

int ChatInputField::restingHeight() {
    static const int height =
        static_cast<int>(std::ceil(lineHeightOf(QApplication::font()) + verticalInsets));
    return height;
}

QString ChatInputField::text() const {
    return editor_->toPlainText();
}

void ChatInputField::setText(const QString& text) {
    // Setting the same text again would reset the cursor and the undo history.
    if (text == editor_->toPlainText()) return;
    replacingText_ = true;
    editor_->setPlainText(text);
    replacingText_ = false;
    editor_->moveCursor(QTextCursor::End);
}

void ChatInputField::setPlaceholder(const QString& placeholder) {
    if (placeholder != editor_->placeholderText()) editor_->setPlaceholderText(placeholder);
}

void ChatInputField::setSubmitMode(SubmitKeyMode mode) {
    editor_->setSubmitMode(mode);
}

void ChatInputField::setInputEnabled(bool enabled) {
    if (enabled == isInputEnabled()) return;
    // The editor's read-only state doubles as the enabled flag that isInputEnabled reads.
    editor_->setReadOnly(!enabled);
    if (enabled) {
        editor_->setGraphicsEffect(nullptr);
        return;
    }
    // Must follow setReadOnly, which sets the interaction flags itself and leaves text selectable
    // by mouse. Enabling goes through setReadOnly(false), which brings the editing flags back.
    editor_->setTextInteractionFlags(Qt::NoTextInteraction);
    auto* dim = new QGraphicsOpacityEffect(editor_);
    dim->setOpacity(0.5);
    editor_->setGraphicsEffect(dim);
}

bool ChatInputField::isInputEnabled() const {
    return !editor_->isReadOnly();
}

void ChatInputField::setAutoFocus(bool autoFocus) {
    pendingAutoFocus_ = autoFocus;
    // Queued so that the caller can finish its setup first. The flag is checked again then, so
    // setAutoFocus(false) in between cancels the attempt.
    if (autoFocus) QMetaObject::invokeMethod(this, &ChatInputField::attemptAutoFocus, Qt::QueuedConnection);
}

void ChatInputField::setAcceptsAttachments(bool accepts) {
    editor_->setAcceptsAttachments(accepts);
}

int ChatInputField::wantedHeight() const {
    return wantedHeight_;
}

QPlainTextEdit* ChatInputField::editor() const {
    return editor_;
}

QSize ChatInputField::sizeHint() const {
    return {QWidget::sizeHint().width(), wantedHeight_};
}

QSize ChatInputField::minimumSizeHint() const {
    return {QWidget::minimumSizeHint().width(), restingHeight()};
}

bool ChatInputField::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
        watchCapWindow();
        recomputeHeight();
        attemptAutoFocus();
    }
    // A new text size (the theme sets the application font) changes the height of a line.
    if (event->type() == QEvent::FontChange) recomputeHeight();
    return handled;
}

bool ChatInputField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Resize) recomputeHeight();
    return QWidget::eventFilter(watched, event);
}

QWidget* ChatInputField::capWindow() const {
    QWidget* top = window();
    if (top == this) return nullptr;
    const bool sheet = top->windowType() == Qt::Sheet || top->windowModality() == Qt::WindowModal;
    // A sheet on a window 800 high is thus capped at 400, whatever the sheet's own height.
    if (sheet && top->parentWidget()) return top->parentWidget()->window();
    return top;
}

void ChatInputField::watchCapWindow() {
    QWidget* cap = capWindow();
    if (cap == watchedWindow_) return;
    // The QPointer reads null once the old window is destroyed, so only a living one is asked to
    // drop the filter.
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = cap;
    // The cap follows the window's height even when a resize leaves the field's own size alone.
    if (cap) cap->installEventFilter(this);
}

void ChatInputField::recomputeHeight() {
    const QTextDocument* document = editor_->document();
    const auto* layout = qobject_cast<const QPlainTextDocumentLayout*>(document->documentLayout());
    if (!layout) return;
    if (!measuredFont_ || editor_->font() != *measuredFont_) {
        measuredFont_ = editor_->font();
        lineHeight_ = lineHeightOf(*measuredFont_);
    }
    // The content height starts at the insets, and the loop below adds the blocks to it.
    ChatInputHeightInputs in{lineHeight_, verticalInsets, verticalInsets, std::nullopt};
    if (const QWidget* cap = capWindow()) in.halfWindowHeight = cap->height() / 2.0;
    // Only the text up to the cap matters, so a long draft costs no more than a short one.
    const double cap = std::max(in.lineHeight + in.verticalInsets, chatInputHeightCap(in));
    // With lines of 17, insets of 10 and a window 600 high, the cap is 300: 17 one-line blocks
    // make 299, the 18th makes 316 and ends the loop, and chatInputWantedHeight cuts that to 300.
    for (QTextBlock block = document->firstBlock(); block.isValid() && in.contentHeight <= cap;
         block = block.next())
        in.contentHeight += layout->blockBoundingRect(block).height();
    targetHeight_ = chatInputWantedHeight(in);
    // targetHeight_ is already updated here, so a report in the queue delivers the latest value
    // rather than the one that queued it.
    if (reportQueued_ || !chatInputHeightChangeMatters(reportedHeight_, targetHeight_)) return;
    // The host resizes the field in answer, so the report must wait until this pass is over.
    reportQueued_ = true;
    QMetaObject::invokeMethod(this, &ChatInputField::reportHeight, Qt::QueuedConnection);
}

void ChatInputField::reportHeight() {
    // Cleared before the signal, so a recompute caused by the host's resize can queue another
    // report. The second check drops a change undone meanwhile, such as a line added and deleted
    // in one turn.
    reportQueued_ = false;
    if (!chatInputHeightChangeMatters(reportedHeight_, targetHeight_)) return;
    reportedHeight_ = targetHeight_;
    // Rounded up so the text is not cut: 40.2 is reported as 41, while reportedHeight_ keeps 40.2
    // for later comparisons.
    wantedHeight_ = static_cast<int>(std::ceil(targetHeight_));
    updateGeometry();
    Q_EMIT wantedHeightChanged(wantedHeight_);
}

void ChatInputField::attemptAutoFocus() {
    // A failed attempt leaves the flag set for the next event; success clears it, so later shows
    // do not take the focus again.
    if (!pendingAutoFocus_ || !editor_->isVisible()) return;
    editor_->setFocus(Qt::OtherFocusReason);
    pendingAutoFocus_ = false;
}

} // namespace morvane
