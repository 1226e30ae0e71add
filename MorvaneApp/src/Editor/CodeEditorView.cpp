/*
 * A plain text editor that colours source code and is bound to text held elsewhere. Typing goes
 * out through the edit callback, while text coming in replaces the document without calling it.
 * Font, palette and highlighter colours are set together, again whenever the colour vision mode or
 * the application's look changes. Two flags mark the editor's own changes, so that neither path
 * sets itself off again.
 */
#include "Editor/CodeEditorView.h"

#include <QEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "Editor/SyntaxHighlighter.h"
#include "Editor/SyntaxTheme.h"
#include "Theme/ThemeQt.h"
#include "Widgets/TextStyles.h"

namespace morvane {

CodeEditorView::CodeEditorView(const LanguageSyntax& language, ColorVisionMode colorVision, double fontSize,
                               std::function<void(const QString&)> onEdit, QWidget* parent)
    : QPlainTextEdit(parent), language_(&language), colorVision_(colorVision), fontSize_(fontSize),
      onEdit_(std::move(onEdit)) {
    setObjectName(QStringLiteral("codeEditor"));
    setAccessibleName(QStringLiteral("Source editor"));
    setUndoRedoEnabled(true);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(false);
    document()->setDocumentMargin(6);
    setViewportMargins(0, 2, 0, 2);
    highlighter_ = new SyntaxHighlighter(document(), *language_, colourLimit);
    highlighter_->setParent(this);
    // Needs the highlighter, which it gives its colours.
    applyLook();
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!replacing_ && onEdit_) onEdit_(toPlainText());
    });
}

CodeEditorView::~CodeEditorView() = default;

bool CodeEditorView::coloured() const {
    return highlighter_->colouring();
}

void CodeEditorView::setBoundText(const QString& text) {
    // Text that merely comes back from the user's own edit stops here; setPlainText() would clear
    // the undo history and move the caret.
    if (text == toPlainText()) return;
    const int caret = textCursor().selectionStart();
    replacing_ = true;
    setPlainText(text);
    replacing_ = false;
    QTextCursor cursor = textCursor();
    // The character count includes the final paragraph separator, so the last valid position is
    // one less: "abc" counts 4, and a caret at 10 moves to 3. A selection shrinks to its start.
    cursor.setPosition(std::min(caret, static_cast<int>(document()->characterCount() - 1)));
    setTextCursor(cursor);
}

void CodeEditorView::setColorVision(ColorVisionMode colorVision) {
    if (colorVision == colorVision_) return;
    colorVision_ = colorVision;
    applyLook();
}

void CodeEditorView::applyLook() {
    // Setting the font and the palette sends change events to this widget while it is still being
    // styled; the flag makes changeEvent() ignore them.
    restyling_ = true;
    const bool dark = isDarkAppearance();
    const SyntaxTheme::Palette& palette = SyntaxTheme::forMode(colorVision_);
    setFont(TextStyles::monospaced(fontSize_));
    QPalette colours = this->palette();
    const QColor plain = qColor(palette.plain.resolved(dark));
    colours.setColor(QPalette::Text, plain);
    colours.setColor(QPalette::Base, qColor(AppTheme::background().resolved(dark)));
    setPalette(colours);
    // The caret is drawn in the text colour, so the palette's plain colour is the caret's too.
    highlighter_->setPalette(palette, dark);
    restyling_ = false;
}

void CodeEditorView::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (restyling_) return;
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ApplicationFontChange)
        applyLook();
}

} // namespace morvane
