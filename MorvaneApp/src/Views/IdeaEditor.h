#pragma once

// The multi-line editor an idea is typed in, in the capture and the edit sheet: the composer's
// input field in the mode where Return breaks the line and Ctrl+Return submits, on a faint
// rounded fill, between 160 and 360 points tall as its text needs. Files and images pasted or
// dropped on it are swallowed; pasted text goes in. GUI thread only.

#include <QWidget>

namespace morvane {

class ChatInputField;

class IdeaEditor : public QWidget {
    Q_OBJECT
public:
    static constexpr int margin = 6;

    IdeaEditor(const QString& placeholder, QWidget* parent = nullptr);

    QString text() const;
    // Does not emit textEdited.
    void setText(const QString& text);
    ChatInputField* field() const { return field_; }
    // The field's frame height now: its wanted height, clamped.
    int fieldHeight() const;

Q_SIGNALS:
    void textEdited(const QString& text);
    // Ctrl+Return (or Ctrl+Enter) outside an input method's composition.
    void submitted();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyHeight(int wanted);

    ChatInputField* field_ = nullptr;
    int height_ = 0;
};

} // namespace morvane
