#pragma once

// The sidebar's compact search box: a magnifying glass, a borderless text field and, while
// there is text, a button that clears it. It searches nothing itself; its owner filters with
// the text it edits.

#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

namespace morvane {

struct AppPalette;

class SearchField : public QWidget {
    Q_OBJECT
public:
    SearchField(const QString& placeholder, QWidget* parent = nullptr);

    QString text() const;
    // Sets the text without announcing it; the same text again leaves the cursor where it is.
    void setText(const QString& text);
    void setAccent(const QColor& accent);

    QLineEdit* lineEdit() const { return edit_; }
    QToolButton* clearButton() const { return clear_; }
    QLabel* icon() const { return icon_; }
    // The glass's colour now: the accent while there is text, else the secondary colour.
    QColor iconColour() const;

Q_SIGNALS:
    // An edit by typing or by the clear button.
    void textEdited(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QLabel* icon_ = nullptr;
    QLineEdit* edit_ = nullptr;
    QToolButton* clear_ = nullptr;
    QColor accent_;
};

} // namespace morvane
