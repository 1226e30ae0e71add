/*
 * Wraps the chat input field, passes on its edit and submit signals, and turns the height it asks
 * for into a clamped fixed height. The rounded fill is painted on this widget, behind the field.
 */
#include "Views/IdeaEditor.h"

#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "Composer/ChatInputField.h"
#include "MorvaneAppRules/TodoViewRules.h"
#include "Widgets/TextColours.h"

namespace morvane {

IdeaEditor::IdeaEditor(const QString& placeholder, QWidget* parent)
    : QWidget(parent), field_(new ChatInputField(this)), height_(ChatInputField::restingHeight()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(0);
    column->addWidget(field_);
    // Focus given to this widget goes to the field, so callers need not reach inside.
    setFocusProxy(field_);
    field_->setPlaceholder(placeholder);
    field_->setSubmitMode(SubmitKeyMode::modifierSends);
    field_->setInputEnabled(true);
    field_->setAutoFocus(true);
    // What a screen reader names the text itself.
    field_->editor()->setAccessibleName(QStringLiteral("Idea"));
    field_->editor()->setAccessibleDescription(placeholder);
    connect(field_, &ChatInputField::textEdited, this, &IdeaEditor::textEdited);
    // Whether Shift was held makes no difference to an idea.
    connect(field_, &ChatInputField::sendRequested, this, [this](bool) { Q_EMIT submitted(); });
    connect(field_, &ChatInputField::wantedHeightChanged, this, &IdeaEditor::applyHeight);
    // The signal above reports later changes only; this call sets the height the field starts
    // with.
    applyHeight(field_->wantedHeight());
}

QString IdeaEditor::text() const {
    return field_->text();
}

void IdeaEditor::setText(const QString& text) {
    field_->setText(text);
}

int IdeaEditor::fieldHeight() const {
    return TodoViewRules::editorHeight(height_);
}

// The unclamped wish is stored and fieldHeight clamps it on reading. With bounds of 160 and 360, a
// wish of 500 is kept as 500 and shown as 360.
void IdeaEditor::applyHeight(int wanted) {
    height_ = wanted;
    field_->setFixedHeight(fieldHeight());
}

void IdeaEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The fill covers the whole widget, so the margin of 6 shows as a rim around the field.
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, TextColours::withOpacity(TextColours::quaternary(*this), 0.5));
}

} // namespace morvane
