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

void EphemeralChatWindowController::open(const SessionID& sessionID, const std::shared_ptr<AppStore>& store) {
    if (auto it = windows_.find(sessionID); it != windows_.end()) {
        it->second->show();
        it->second->raise();
        it->second->activateWindow();
        return;
    }
    auto* window = new EphemeralChatWindow(sessionID, store);
    if (hasLast_) {
        lastX_ += cascade;
        lastY_ += cascade;
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect centred = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(),
                                                  screen->availableGeometry());
        lastX_ = centred.x();
        lastY_ = centred.y();
    }
    hasLast_ = true;
    window->move(lastX_, lastY_);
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
    while (!windows_.empty())
        delete windows_.begin()->second;
}

void EphemeralChatWindowController::forget(const SessionID& sessionID, const EphemeralChatWindow* window) {
    auto it = windows_.find(sessionID);
    if (it != windows_.end() && it->second == window) windows_.erase(it);
}

} // namespace morvane
