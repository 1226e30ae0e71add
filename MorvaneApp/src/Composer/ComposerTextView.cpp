#include "Composer/ComposerTextView.h"

#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QMimeData>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

namespace morvane {
namespace {

// The scroll bar floats over the text and shows while scrolling instead of taking a column.
class OverlayScrollBarStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_ScrollBar_Transient) return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

bool isReturnKey(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

} // namespace

ComposerTextView::ComposerTextView(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* overlay = new OverlayScrollBarStyle();
    overlay->setParent(this);
    verticalScrollBar()->setStyle(overlay);
    document()->setDocumentMargin(0);
    // The editor counts a line as fitting only with a pixel to spare below it; that pixel comes
    // out of the bottom inset, or a single line would already scroll.
    setViewportMargins(0, verticalInset, 0, verticalInset - 1);
    // Tab and Shift+Tab walk the window's controls, as they do everywhere else; Ctrl+Tab types
    // the tab character.
    setTabChangesFocus(true);
}

bool ComposerTextView::hasPreedit() const {
    const QTextLayout* layout = textCursor().block().layout();
    return layout && !layout->preeditAreaText().isEmpty();
}

bool ComposerTextView::isSubmitCandidate(const QKeyEvent& event) const {
    return isReturnKey(event.key()) && !isReadOnly() && !hasPreedit();
}

bool ComposerTextView::event(QEvent* event) {
    // A window shortcut on Ctrl+Return must not take the key from the field.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (isReturnKey(key->key()) && !isReadOnly()) {
            event->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void ComposerTextView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Tab && event->modifiers() == Qt::ControlModifier) {
        if (!isReadOnly()) insertPlainText(QStringLiteral("\t"));
        event->accept();
        return;
    }
    if (isReturnKey(event->key()) && !isReadOnly() && hasPreedit()) {
        // Return finishes the composition; it neither sends nor breaks the line.
        QGuiApplication::inputMethod()->commit();
        event->accept();
        return;
    }
    if (!isSubmitCandidate(*event)) return QPlainTextEdit::keyPressEvent(event);
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    const bool control = event->modifiers().testFlag(Qt::ControlModifier);
    event->accept();
    if (returnKeySubmits(submitMode_, shift, control)) {
        Q_EMIT sendRequested(shift);
        return;
    }
    // The editor breaks the line only for a bare Return; Alt or Meta with Return must too.
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QPlainTextEdit::keyPressEvent(&plain);
}

void ComposerTextView::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    Q_EMIT laidOut();
}

bool ComposerTextView::takeAttachments(const QMimeData& data) {
    auto attachments = ComposerAttachment::fromMimeData(data);
    if (attachments.empty()) return false;
    if (acceptsAttachments_) Q_EMIT attachmentsReceived(attachments);
    return true;
}

bool ComposerTextView::canInsertFromMimeData(const QMimeData* source) const {
    return (source && ComposerAttachment::mimeDataHasAttachments(*source)) ||
           QPlainTextEdit::canInsertFromMimeData(source);
}

void ComposerTextView::insertFromMimeData(const QMimeData* source) {
    if (source && !inInheritedDrop_ && ComposerAttachment::mimeDataHasAttachments(*source) &&
        takeAttachments(*source))
        return;
    QPlainTextEdit::insertFromMimeData(source);
}

bool ComposerTextView::takesDrag(const QMimeData* data) const {
    // A disabled field is inert to drops as well as to typing.
    return data && !isReadOnly() && ComposerAttachment::mimeDataHasDraggableMedia(*data);
}

void ComposerTextView::dragEnterEvent(QDragEnterEvent* event) {
    if (!takesDrag(event->mimeData())) return QPlainTextEdit::dragEnterEvent(event);
    Q_EMIT dropTargetedChanged(true);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void ComposerTextView::dragMoveEvent(QDragMoveEvent* event) {
    if (!takesDrag(event->mimeData())) return QPlainTextEdit::dragMoveEvent(event);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void ComposerTextView::dragLeaveEvent(QDragLeaveEvent* event) {
    Q_EMIT dropTargetedChanged(false);
    QPlainTextEdit::dragLeaveEvent(event);
}

void ComposerTextView::dropEvent(QDropEvent* event) {
    Q_EMIT dropTargetedChanged(false);
    if (takesDrag(event->mimeData()) && takeAttachments(*event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    inInheritedDrop_ = true;
    const auto reset = qScopeGuard([this] { inInheritedDrop_ = false; });
    QPlainTextEdit::dropEvent(event);
}

} // namespace morvane
