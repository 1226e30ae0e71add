#pragma once

// The strip of attachment chips above an input field, one chip, the paper-clip button and the
// key-cap picture of the submit key on send buttons. GUI thread only.

#include <QToolButton>
#include <QWidget>
#include <vector>

#include "Composer/ComposerAttachment.h"
#include "Composer/SubmitKeyMode.h"

class QHBoxLayout;
class QLabel;
class QScrollArea;

namespace morvane {

class ComposerAttachmentChip : public QWidget {
    Q_OBJECT
public:
    // A read-only chip (queued messages' attachments) has no remove button. The thumbnail is
    // decoded off the GUI thread; the type's icon shows until it arrives, and stays when the
    // content is no image or does not load.
    ComposerAttachmentChip(ComposerAttachment attachment, bool removable, QWidget* parent = nullptr);
    const ComposerAttachment& attachment() const { return attachment_; }
    bool hasThumbnail() const { return hasThumbnail_; }

Q_SIGNALS:
    void removeRequested();
    // The decode finished; `hasThumbnail` says whether it gave an image.
    void thumbnailSettled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    class ThumbnailView;
    QToolButton* removeButton_ = nullptr;

    ComposerAttachment attachment_;
    ThumbnailView* thumbnail_ = nullptr;
    bool hasThumbnail_ = false;
};

class ComposerAttachmentBar : public QWidget {
    Q_OBJECT
public:
    explicit ComposerAttachmentBar(QWidget* parent = nullptr);
    // Chips are kept by attachment id, so a thumbnail is decoded once per attachment.
    void setAttachments(std::vector<ComposerAttachment> attachments);
    const std::vector<ComposerAttachment>& attachments() const { return attachments_; }
    const std::vector<ComposerAttachmentChip*>& chips() const { return chips_; }

Q_SIGNALS:
    // A chip's remove button took its attachment out; the new list.
    void attachmentsChanged(const std::vector<ComposerAttachment>& attachments);

private:
    void removeAll(const std::string& id);

    std::vector<ComposerAttachment> attachments_;
    std::vector<ComposerAttachmentChip*> chips_;
    QScrollArea* scroll_ = nullptr;
    QHBoxLayout* row_ = nullptr;
};

class ComposerAttachButton : public QToolButton {
    Q_OBJECT
public:
    explicit ComposerAttachButton(QWidget* parent = nullptr);
    // While the file picker is shown.
    bool isImporting() const { return importing_; }

protected:
    void changeEvent(QEvent* event) override;

Q_SIGNALS:
    // Emitted for a pick that gave at least one file; a cancelled pick emits nothing.
    void picked(const std::vector<ComposerAttachment>& attachments);

private:
    void openPicker();

    bool importing_ = false;
};

class SubmitKeyIcon : public QWidget {
    Q_OBJECT
public:
    explicit SubmitKeyIcon(SubmitKeyMode mode, QWidget* parent = nullptr);
    void setMode(SubmitKeyMode mode);
    SubmitKeyMode mode() const { return mode_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SubmitKeyMode mode_;
};

} // namespace morvane
