// Placeholder bodies until the input field lands.
#include "Composer/ChatInputField.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace morvane {
ChatInputField::ChatInputField(QWidget* parent) : QWidget(parent), editor_(new QPlainTextEdit(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(editor_);
    wantedHeight_ = restingHeight();
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] { Q_EMIT textEdited(text()); });
}
int ChatInputField::restingHeight() {
    return 22;
}
QString ChatInputField::text() const {
    return editor_->toPlainText();
}
void ChatInputField::setText(const QString& text) {
    if (text != editor_->toPlainText()) editor_->setPlainText(text);
}
void ChatInputField::setPlaceholder(const QString& placeholder) {
    editor_->setPlaceholderText(placeholder);
}
void ChatInputField::setSubmitMode(SubmitKeyMode) {}
void ChatInputField::setInputEnabled(bool enabled) {
    editor_->setReadOnly(!enabled);
}
void ChatInputField::setAutoFocus(bool) {}
void ChatInputField::setAcceptsAttachments(bool) {}
int ChatInputField::wantedHeight() const {
    return wantedHeight_;
}
QPlainTextEdit* ChatInputField::editor() const {
    return editor_;
}
} // namespace morvane
