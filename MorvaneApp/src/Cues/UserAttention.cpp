#include "Cues/UserAttention.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <map>

#include "Cues/ApplicationWindows.h"
#include "Cues/NetWMState.h"

namespace morvane {

namespace {

void clearAttention(QWindow& window) {
    // Qt keeps its own note that the window is flagged and ignores the next alert while it is
    // set; its private slot clears that note (and the state with it). The client message below
    // clears the state whether or not the slot exists in this Qt.
    if (window.metaObject()->indexOfSlot("_q_clearAlert()") >= 0)
        QMetaObject::invokeMethod(&window, "_q_clearAlert", Qt::DirectConnection);
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
        removeDemandsAttention(x11->connection(), static_cast<std::uint32_t>(window.winId()));
}

class WindowAttention final : public UserAttention {
public:
    Request requestCritical() override {
        const Request request = ++lastRequest_;
        if (QWidget* window = applicationMainWindow()) {
            // No time limit: the flag stays until the user activates the window.
            QApplication::alert(window, 0);
            if (QWindow* handle = window->windowHandle()) flagged_[request] = handle;
        }
        return request;
    }
    void cancel(Request request) override {
        const auto it = flagged_.find(request);
        if (it == flagged_.end()) return;
        const QPointer<QWindow> window = it->second;
        flagged_.erase(it);
        if (window) clearAttention(*window);
    }

private:
    Request lastRequest_ = 0;
    std::map<Request, QPointer<QWindow>> flagged_;
};

} // namespace

UserAttention& UserAttention::application() {
    static WindowAttention attention;
    return attention;
}

} // namespace morvane
