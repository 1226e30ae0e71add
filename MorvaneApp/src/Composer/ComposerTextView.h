#pragma once

// The text view inside the chat input field: the plain-text editor plus the chosen submit key,
// files and images taken from pastes and drops, and an overlay scroll bar.

#include <QPlainTextEdit>
#include <vector>

#include "Composer/ComposerAttachment.h"
#include "Composer/SubmitKeyMode.h"

namespace morvane {

class ComposerTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    // The inset above and below the text; none at the sides.
    static constexpr int verticalInset = 2;

    explicit ComposerTextView(QWidget* parent = nullptr);

    SubmitKeyMode submitMode() const { return submitMode_; }
    void setSubmitMode(SubmitKeyMode mode) { submitMode_ = mode; }
    // Without it, pasted and dropped files and images are still taken from the pasteboard (so
    // no path text appears) but go nowhere.
    void setAcceptsAttachments(bool accepts) { acceptsAttachments_ = accepts; }
    bool acceptsAttachments() const { return acceptsAttachments_; }
    // Whether an input method is showing text it has not committed yet.
    bool hasPreedit() const;

Q_SIGNALS:
    // Only while the view is editable; the flag says whether Shift was held.
    void sendRequested(bool shiftHeld);
    void attachmentsReceived(const std::vector<ComposerAttachment>& attachments);
    // True while a drag of files or images hovers over the view; false when it leaves or drops.
    void dropTargetedChanged(bool targeted);
    // After each layout pass (a resize rewraps the text).
    void laidOut();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool isSubmitCandidate(const QKeyEvent& event) const;
    bool takesDrag(const QMimeData* data) const;
    // Hands the pasteboard's attachments on; false when it yields none.
    bool takeAttachments(const QMimeData& data);

    SubmitKeyMode submitMode_ = SubmitKeyMode::modifierSends;
    bool acceptsAttachments_ = false;
    // The inherited drop inserts through insertFromMimeData; that pass must not look for
    // attachments again.
    bool inInheritedDrop_ = false;
};

} // namespace morvane
