#pragma once

// The strip of attachment chips above an input field, one chip, the paper-clip button and the
// key-cap picture of the submit key on send buttons.

#include <QToolButton>
#include <QWidget>
#include <vector>

#include "Composer/ComposerAttachment.h"
#include "Composer/SubmitKeyMode.h"

namespace morvane {

class ComposerAttachmentBar : public QWidget {
    Q_OBJECT
public:
    explicit ComposerAttachmentBar(QWidget* parent = nullptr);
    void setAttachments(std::vector<ComposerAttachment> attachments);
    const std::vector<ComposerAttachment>& attachments() const { return attachments_; }

Q_SIGNALS:
    // A chip's remove button took its attachment out; the new list.
    void attachmentsChanged(const std::vector<ComposerAttachment>& attachments);

private:
    std::vector<ComposerAttachment> attachments_;
};

class ComposerAttachButton : public QToolButton {
    Q_OBJECT
public:
    explicit ComposerAttachButton(QWidget* parent = nullptr);

Q_SIGNALS:
    void picked(const std::vector<ComposerAttachment>& attachments);
};

class SubmitKeyIcon : public QWidget {
    Q_OBJECT
public:
    explicit SubmitKeyIcon(SubmitKeyMode mode, QWidget* parent = nullptr);
    void setMode(SubmitKeyMode mode);

private:
    SubmitKeyMode mode_;
};

} // namespace morvane
