#pragma once

// The main window's alerts: each is a window-modal dialog that its
// owner opens while one field holds a value and that clears the field when it closes.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace morvane {

// "Rename project" / "Rename chat": a "Name" field, "Cancel" (also Escape) and "Rename".
class RenameAlert : public QDialog {
    Q_OBJECT
public:
    RenameAlert(const QString& title, const QString& draft, QWidget* parent);

    QLineEdit* field() const { return field_; }
    QPushButton* renameButton() const { return rename_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The sentence under the field while a blank name is refused; hidden otherwise.
    QLabel* refusalLabel() const { return refusal_; }

    // From now on "Rename" with a name of only white space keeps the dialog open and says
    // `sentence` under the field, until the name is edited; without it the press goes through.
    void refuseBlankNames(const QString& sentence);

Q_SIGNALS:
    void draftEdited(const QString& draft);
    // "Rename" was pressed; the dialog closes right after.
    void renameRequested();

private:
    QString blankRefusal_;
    QLabel* refusal_ = nullptr;
    QLineEdit* field_ = nullptr;
    QPushButton* rename_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// A confirmation with a destructive button and "Cancel" (the default, also Escape).
class ConfirmationDialog : public QDialog {
    Q_OBJECT
public:
    ConfirmationDialog(const QString& title, const QString& message, const QString& destructive,
                       QWidget* parent);

    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* messageLabel() const { return message_; }

Q_SIGNALS:
    // The destructive button was pressed; the dialog closes right after.
    void confirmed();

private:
    QLabel* message_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace morvane
