#pragma once

// The one multi-line message input of every composer: the chosen submit key, a wanted height
// that follows the text from one line to half the window, pasted and dropped files and images
// as attachments, a placeholder and a disabled look.

#include <QWidget>
#include <vector>

#include "Composer/ComposerAttachment.h"
#include "Composer/SubmitKeyMode.h"

class QPlainTextEdit;

namespace morvane {

class ChatInputField : public QWidget {
    Q_OBJECT
public:
    explicit ChatInputField(QWidget* parent = nullptr);
    // One line plus the insets: where hosts start their height.
    static int restingHeight();

    QString text() const;
    // Replaces the draft (a host clearing it after a send) and recomputes the wanted height.
    void setText(const QString& text);
    void setPlaceholder(const QString& placeholder);
    void setSubmitMode(SubmitKeyMode mode);
    void setInputEnabled(bool enabled);
    // Focus once, as soon as the field is in a window.
    void setAutoFocus(bool autoFocus);
    // Whether pasted or dropped attachments are taken (else they are consumed and dropped).
    void setAcceptsAttachments(bool accepts);
    int wantedHeight() const;
    QPlainTextEdit* editor() const;

Q_SIGNALS:
    void textEdited(const QString& text);
    // Reported on the next loop turn, never inside a layout pass, and only for changes above
    // half a point.
    void wantedHeightChanged(int height);
    void sendRequested(bool shiftHeld);
    void attachmentsReceived(const std::vector<ComposerAttachment>& attachments);
    void dropTargetedChanged(bool targeted);

private:
    QPlainTextEdit* editor_ = nullptr;
    int wantedHeight_ = 0;
};

} // namespace morvane
