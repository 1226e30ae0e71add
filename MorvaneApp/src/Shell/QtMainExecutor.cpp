/*
 * Runs posted work on the thread of a QObject by queueing it to that object's event loop.
 */
#include "Shell/QtMainExecutor.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <utility>

namespace morvane {

namespace {

class QtMainExecutor final : public MainExecutor {
public:
    // The thread is noted once, so the context should stay on it: isCurrent() compares with this
    // one.
    explicit QtMainExecutor(QObject* context) : context_(context), thread_(context->thread()) {}

    void post(std::function<void()> work) override {
        QObject* context = context_.data();
        // Work posted after the context is destroyed is dropped.
        if (!context) return;
        // Queued even from the same thread, so work never runs inside post().
        QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
    }

    bool isCurrent() const override { return QThread::currentThread() == thread_; }

private:
    QPointer<QObject> context_;
    QThread* thread_;
};

} // namespace

std::shared_ptr<MainExecutor> makeQtMainExecutor(QObject* context) {
    return std::make_shared<QtMainExecutor>(context);
}

} // namespace morvane
