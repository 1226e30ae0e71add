// Placeholder bodies until the attachments land.
#include "Composer/ComposerAttachmentViews.h"

namespace morvane {
ComposerAttachmentBar::ComposerAttachmentBar(QWidget* parent) : QWidget(parent) {}
void ComposerAttachmentBar::setAttachments(std::vector<ComposerAttachment> attachments) {
    attachments_ = std::move(attachments);
}
ComposerAttachButton::ComposerAttachButton(QWidget* parent) : QToolButton(parent) {}
SubmitKeyIcon::SubmitKeyIcon(SubmitKeyMode mode, QWidget* parent) : QWidget(parent), mode_(mode) {}
void SubmitKeyIcon::setMode(SubmitKeyMode mode) {
    mode_ = mode;
}
} // namespace morvane
