/*
 * Asks logind for inhibitor locks over D-Bus and keeps each one's descriptor in locks_ under its
 * handle. inhibit() adds the entry first, and answered() later fills it or, on failure, removes it
 * and calls onFailure. An entry's absence when the answer comes is how a release in between is
 * noticed.
 */
#include "Power/LogindInhibitor.h"

#include <fcntl.h>

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QMetaObject>
#include <cerrno>
#include <system_error>

namespace morvane {

namespace {
const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindManager = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

LogindInhibitor::LogindInhibitor(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
    if (bus_.isConnected())
        bus_.connect(logindService, logindPath, logindManager, QStringLiteral("PrepareForSleep"), this,
                     SLOT(prepareForSleep(bool)));
}

LogindInhibitor::~LogindInhibitor() = default;

std::uint32_t LogindInhibitor::inhibit(const QString& what, const QString& why, Failure onFailure) {
    const std::uint32_t handle = nextHandle_++;
    // After 4294967295 the counter wraps to 0, which means no lock, so it goes on from 1.
    if (nextHandle_ == 0) nextHandle_ = 1;
    locks_.emplace(handle, UniqueFd());

    QDBusMessage call =
        QDBusMessage::createMethodCall(logindService, logindPath, logindManager, QStringLiteral("Inhibit"));
    call << what << QStringLiteral("Morvane") << why << QStringLiteral("block");
    const QDBusPendingCall pending = bus_.asyncCall(call);
    // A bus that is not connected fails the call at once, and no watcher reports that.
    if (pending.isFinished()) {
        // Queued so that onFailure runs only after the caller has received the handle.
        QMetaObject::invokeMethod(
            this,
            [this, handle, pending, onFailure = std::move(onFailure)] {
                answered(handle, pending, onFailure);
            },
            Qt::QueuedConnection);
        return handle;
    }
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, handle, onFailure = std::move(onFailure)](QDBusPendingCallWatcher* finished) {
                // Deleted later because the watcher is still emitting this signal.
                finished->deleteLater();
                answered(handle, *finished, onFailure);
            });
    return handle;
}

void LogindInhibitor::answered(std::uint32_t handle, const QDBusPendingCall& call, const Failure& onFailure) {
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = call;
    const auto lock = locks_.find(handle);
    // Released before the answer: a lock that came closes with the reply.
    if (lock == locks_.end()) return;
    std::string failure;
    if (reply.isError()) {
        // A bus that never connected says why in its own error, the call only that it is not
        // connected.
        const QDBusError busError = bus_.lastError();
        failure =
            (!bus_.isConnected() && busError.isValid() ? busError : reply.error()).message().toStdString();
    } else {
        // The reply closes its own descriptor when it goes, so the lock needs a duplicate.
        // Starting at 3 keeps clear of the standard streams, and close-on-exec keeps a child
        // program from holding the lock open.
        const int descriptor = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
        if (descriptor >= 0) {
            lock->second.reset(descriptor);
            return;
        }
        failure = std::system_category().message(errno);
    }
    // Removed before the callback, which may call inhibit() or release() in turn.
    locks_.erase(lock);
    if (onFailure) onFailure(handle, failure);
}

void LogindInhibitor::release(std::uint32_t handle) {
    locks_.erase(handle);
}

bool LogindInhibitor::holdsLock(std::uint32_t handle) const {
    const auto lock = locks_.find(handle);
    // An entry still waiting for its answer has no valid descriptor and counts as not held.
    return lock != locks_.end() && lock->second.valid();
}

void LogindInhibitor::prepareForSleep(bool starting) {
    // The signal also comes with true before a suspend, which is not passed on.
    if (!starting) Q_EMIT woke();
}

} // namespace morvane
