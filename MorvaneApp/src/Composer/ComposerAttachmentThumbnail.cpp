#include "Composer/ComposerAttachmentThumbnail.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace morvane {

QThreadPool& composerAttachmentThumbnailPool() {
    // Owned by the application, whose end waits for the decodes in flight.
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool(QCoreApplication::instance());
        created->setMaxThreadCount(2);
        return created;
    }();
    return *pool;
}

void loadComposerAttachmentThumbnail(const ComposerAttachment& attachment, int side, QObject* receiver,
                                     std::function<void(QImage)> done) {
    QPointer<QObject> guard(receiver);
    composerAttachmentThumbnailPool().start([attachment, side, guard, done = std::move(done)]() mutable {
        QImage image = attachment.decodedThumbnail(side);
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return;
        // The image changes hands here: the worker lets go of it before the GUI thread sees it.
        QMetaObject::invokeMethod(
            application,
            [guard, done = std::move(done), image = std::move(image)]() mutable {
                if (guard) done(std::move(image));
            },
            Qt::QueuedConnection);
    });
}

} // namespace morvane
