#pragma once

// Attachment thumbnails decoded away from the GUI thread, so that a large or slow file never
// stalls typing.

#include <QImage>
#include <functional>

#include "Composer/ComposerAttachment.h"

class QObject;
class QThreadPool;

namespace morvane {

// Decodes `attachment`'s thumbnail (a square of `side` pixels) on a worker thread and calls
// `done` with it on the GUI thread, unless `receiver` is gone by then. A null image means the
// content is no image or did not load. Call on the GUI thread.
void loadComposerAttachmentThumbnail(const ComposerAttachment& attachment, int side, QObject* receiver,
                                     std::function<void(QImage)> done);

// The workers' pool; tests wait on it.
QThreadPool& composerAttachmentThumbnailPool();

} // namespace morvane
