/*
 * Builds a rename dialog and a confirmation dialog from shared pieces: a titled column, wrapped
 * plain text and a row of buttons on the right. The main button of each emits its signal first and
 * accepts afterwards, so a directly connected listener runs while the dialog is still open and can
 * read its field. "Cancel" rejects without emitting. The rename dialog can also refuse a blank
 * name and stay open.
 */
#include "Widgets/RootViewDialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Widgets/TextColours.h"

namespace morvane {

namespace {

QLabel* titleLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setBold(true);
    // Scales the label's own font: 10 points become 11.5.
    font.setPointSizeF(font.pointSizeF() * 1.15);
    label->setFont(font);
    label->setAccessibleName(text);
    return label;
}

// The frame every one of these dialogs shares: its title as window title, accessible name and
// first line, over a column the caller fills.
QVBoxLayout* dialogColumn(QDialog& dialog, const QString& title, int minimumWidth) {
    dialog.setWindowTitle(title);
    dialog.setAccessibleName(title);
    dialog.setMinimumWidth(minimumWidth);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(10);
    layout->addWidget(titleLabel(title, &dialog));
    return layout;
}

QLabel* wrappedText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The stretch goes in first and pushes the buttons added later to the right edge. `outer` takes
// ownership of the row.
QHBoxLayout* buttonRow(QVBoxLayout* outer) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    outer->addLayout(row);
    return row;
}

} // namespace

RenameAlert::RenameAlert(const QString& title, const QString& draft, QWidget* parent) : QDialog(parent) {
    QVBoxLayout* layout = dialogColumn(*this, title, 320);
    field_ = new QLineEdit(draft, this);
    field_->setPlaceholderText(QStringLiteral("Name"));
    field_->setAccessibleName(QStringLiteral("Name"));
    // With the draft selected, typing replaces the whole name at once.
    field_->selectAll();
    layout->addWidget(field_);
    refusal_ = wrappedText(QString(), this);
    refusal_->setObjectName(QStringLiteral("renameRefusal"));
    TextColours::setTextColour(*refusal_, QColor(QStringLiteral("#d9822b")));
    refusal_->hide();
    layout->addWidget(refusal_);
    QHBoxLayout* buttons = buttonRow(layout);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Push buttons in a dialog are auto-default and would take Enter while focused; switching that
    // off leaves Enter to "Rename".
    cancel_->setAutoDefault(false);
    rename_ = new QPushButton(QStringLiteral("Rename"), this);
    rename_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(rename_);
    // textEdited fires for the user's edits only, not for setText() from code, so only typing
    // withdraws the refusal and reports a draft.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& draft) {
        refusal_->hide();
        Q_EMIT draftEdited(draft);
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(rename_, &QPushButton::clicked, this, [this] {
        // The check is active only once a sentence has been set. A field of three spaces trims to
        // nothing and is refused, while " a " passes; the trimmed copy serves the test alone and
        // the field keeps its spaces.
        if (!blankRefusal_.isEmpty() && field_->text().trimmed().isEmpty()) {
            refusal_->setText(blankRefusal_);
            // The label's size hint is one line; the dialog grows to all of its lines.
            refusal_->setMinimumHeight(refusal_->heightForWidth(field_->width()));
            refusal_->show();
            adjustSize();
            field_->setFocus();
            // Leaves before the signal and accept(), so a refused press is invisible to the owner.
            return;
        }
        Q_EMIT renameRequested();
        accept();
    });
}

// An empty sentence switches the check off again.
void RenameAlert::refuseBlankNames(const QString& sentence) {
    blankRefusal_ = sentence;
}

ConfirmationDialog::ConfirmationDialog(const QString& title, const QString& message,
                                       const QString& destructive, QWidget* parent)
    : QDialog(parent) {
    QVBoxLayout* layout = dialogColumn(*this, title, 360);
    message_ = wrappedText(message, this);
    layout->addWidget(message_);
    QHBoxLayout* buttons = buttonRow(layout);
    confirm_ = new QPushButton(destructive, this);
    // Enter with the focus here goes to "Cancel", the default; confirming takes a click or the
    // space bar.
    confirm_->setAutoDefault(false);
    // The destructive choice is drawn in the danger colour and is never the default.
    confirm_->setStyleSheet(QStringLiteral("QPushButton { color: #e0443e; font-weight: 600; }"));
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setDefault(true);
    buttons->addWidget(confirm_);
    buttons->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QPushButton::clicked, this, [this] {
        Q_EMIT confirmed();
        accept();
    });
}

} // namespace morvane
