#pragma once

// The one multi-line message input of every composer: the chosen submit key, a wanted height
// that follows the text from one line to half the window, pasted and dropped files and images
// as attachments, a placeholder and a disabled look. GUI thread only.

#include <QFont>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include "Composer/ComposerAttachment.h"
#include "Composer/SubmitKeyMode.h"

class QPlainTextEdit;

namespace morvane {

class ComposerTextView;

class ChatInputField : public QWidget {
    Q_OBJECT
public:
    explicit ChatInputField(QWidget* parent = nullptr);
    // One line plus the insets: where hosts start their height. Measured once, for the
    // application's font.
    static int restingHeight();

    QString text() const;
    // Replaces the draft (a host clearing it after a send) and recomputes the wanted height.
    // Does not emit textEdited.
    void setText(const QString& text);
    void setPlaceholder(const QString& placeholder);
    void setSubmitMode(SubmitKeyMode mode);
    // Disabled: neither editable nor selectable, at half opacity; no key sends.
    void setInputEnabled(bool enabled);
    bool isInputEnabled() const;
    // Focus once, as soon as the field is in a window.
    void setAutoFocus(bool autoFocus);
    // Whether pasted or dropped attachments are taken (else they are consumed and dropped).
    // Off until the host turns it on.
    void setAcceptsAttachments(bool accepts);
    // The host sizes the field with it; the field's size hint says the same.
    int wantedHeight() const;
    QPlainTextEdit* editor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The user changed the draft.
    void textEdited(const QString& text);
    // Reported on the next loop turn, never inside a layout pass, and only for changes above
    // half a point.
    void wantedHeightChanged(int height);
    void sendRequested(bool shiftHeld);
    void attachmentsReceived(const std::vector<ComposerAttachment>& attachments);
    void dropTargetedChanged(bool targeted);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window whose height caps the field: the one it is in, or for a sheet the window the
    // sheet is attached to; none while the field stands alone.
    QWidget* capWindow() const;
    void watchCapWindow();
    void recomputeHeight();
    void reportHeight();
    void attemptAutoFocus();

    ComposerTextView* editor_ = nullptr;
    std::optional<QFont> measuredFont_; // the font lineHeight_ was measured for
    double lineHeight_ = 0;
    int wantedHeight_ = 0;
    double reportedHeight_ = 0; // the unrounded value behind wantedHeight_
    double targetHeight_ = 0;   // the latest computed value, reported on the next loop turn
    bool reportQueued_ = false;
    bool pendingAutoFocus_ = false;
    bool replacingText_ = false;
    QPointer<QWidget> watchedWindow_;
};

} // namespace morvane
