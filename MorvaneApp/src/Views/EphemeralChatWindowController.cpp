/*
 * Keeps a map from each chat's ID to its open window, so asking for a chat that already has one
 * brings that window forward. The map holds plain pointers and does not own the windows. An entry
 * goes in when a window is made and comes out through forget, which the window class reaches as a
 * friend.
 */
#include "Views/EphemeralChatWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

#include "Views/EphemeralChatWindow.h"

namespace morvane {

namespace {

constexpr int cascade = 28;

} // namespace

EphemeralChatWindowController& EphemeralChatWindowController::shared() {
    static EphemeralChatWindowController controller;
    return controller;
}

void EphemeralChatWindowController::open(const SessionID& sessionID, const EphemeralChatParts& parts) {
    if (auto it = windows_.find(sessionID); it != windows_.end()) {
        it->second->show();
        it->second->raise();
        it->second->activateWindow();
        return;
    }
    auto* window = new EphemeralChatWindow(sessionID, parts, defaults_);
    // The offset counts the windows open now, not every one ever opened: closing one lets the
    // next open nearer the centre again.
    const int open = static_cast<int>(windows_.size());
    QPoint origin;
    // With no primary screen the origin stays at 0,0 and only the offset places the window.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        origin =
            QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(), screen->availableGeometry())
                .topLeft();
    // With two windows already open, the third lands 56 right of and 56 below the centred
    // position.
    window->move(origin + QPoint(cascade * open, cascade * open));
    windows_[sessionID] = window;
    window->show();
    window->raise();
    window->activateWindow();
}

void EphemeralChatWindowController::close(const SessionID& sessionID) {
    if (auto it = windows_.find(sessionID); it != windows_.end()) it->second->closeQuietly();
}

bool EphemeralChatWindowController::isOpen(const SessionID& sessionID) const {
    return windows_.contains(sessionID);
}

QWidget* EphemeralChatWindowController::window(const SessionID& sessionID) const {
    auto it = windows_.find(sessionID);
    return it == windows_.end() ? nullptr : it->second;
}

void EphemeralChatWindowController::destroyAll() {
    // The map is read afresh on each pass because the loop relies on a deleted window taking its
    // own entry out.
    while (!windows_.empty())
        delete windows_.begin()->second;
}

// The pointer must match as well as the ID, so an old window going away late cannot drop the entry
// of a newer one for the same chat.
void EphemeralChatWindowController::forget(const SessionID& sessionID, const EphemeralChatWindow* window) {
    auto it = windows_.find(sessionID);
    if (it != windows_.end() && it->second == window) windows_.erase(it);
}

} // namespace morvane
