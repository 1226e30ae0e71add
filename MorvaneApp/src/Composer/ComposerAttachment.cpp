// Placeholder bodies until the attachments land.
#include "Composer/ComposerAttachment.h"

#include <QImage>
#include <QMimeData>

namespace morvane {
std::vector<ComposerAttachment> ComposerAttachment::fromFileURLs(const QList<QUrl>&) {
    return {};
}
std::vector<ComposerAttachment> ComposerAttachment::fromMimeData(const QMimeData&) {
    return {};
}
bool ComposerAttachment::mimeDataHasAttachments(const QMimeData&) {
    return false;
}
bool ComposerAttachment::mimeDataHasDraggableMedia(const QMimeData&) {
    return false;
}
QImage ComposerAttachment::thumbnail() const {
    return QImage(26, 26, QImage::Format_ARGB32);
}
} // namespace morvane
