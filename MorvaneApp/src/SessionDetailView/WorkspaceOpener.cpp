#include "SessionDetailView/WorkspaceOpener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "Foundation/QtText.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

bool DesktopWorkspaceOpener::openTerminal(const std::string& folder) {
    const bool started = QProcess::startDetached(qs(programs_.terminal), {}, qs(folder));
    if (!started) logNotice(LogCategory::session, "The terminal did not start for a worktree");
    return started;
}

bool DesktopWorkspaceOpener::reveal(const std::string& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!programs_.askFileManagerBus || !bus.isConnected()) return openWithOpener(path);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(qs(path)).toString()} << QString();
    // The answer is awaited on the event loop; a desktop without the service gets the opener.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [programs = programs_, path](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         if (!finished->isError()) return;
                         DesktopWorkspaceOpener(programs).openWithOpener(path);
                     });
    return true;
}

bool DesktopWorkspaceOpener::openWithOpener(const std::string& path) const {
    // The opener cannot select an item: it shows a file's folder, since opening the file itself
    // would start its editor rather than reveal it.
    const QFileInfo item(qs(path));
    const QString shown = item.isDir() ? item.absoluteFilePath() : item.absolutePath();
    // As a file URL, a path is never read as one of the opener's options.
    const bool started =
        QProcess::startDetached(qs(programs_.opener), {QUrl::fromLocalFile(shown).toString()});
    if (!started) logNotice(LogCategory::session, "The file manager did not start for a worktree");
    return started;
}

} // namespace morvane
