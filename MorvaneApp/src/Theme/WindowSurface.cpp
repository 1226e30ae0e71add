/*
 * Decides whether the main window can be see-through and paints the background under its toolbar's
 * buttons. The answer flows from the platform name, and on X11 from a query to the server, into
 * configureWindowTranslucency, which records it as a widget attribute. Painting code later reads
 * that attribute through isTranslucentWindow, so no separate flag is kept. The configuring call
 * has to come before the native window exists.
 */
#include "Theme/WindowSurface.h"

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QToolBar>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <string>

#include "Foundation/UserDefaults.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"
#include "Theme/WindowGlassBackground.h"

namespace morvane {

namespace {

// xcb allocates replies with malloc and leaves them to the caller, so they need free rather than
// delete.
struct FreeXcbReply {
    void operator()(void* reply) const { std::free(reply); }
};

// How a compositing manager makes itself known under the window managers' conventions: it
// owns the selection "_NET_WM_CM_S<screen>" of the screen it composites.
bool compositingManagerRuns(xcb_connection_t* connection) {
    if (!connection) return false;
    const int screens = xcb_setup_roots_length(xcb_get_setup(connection));
    // Screens are numbered from 0: with two, the names tried end in S0 and S1. One owned selection
    // is enough for a yes, whichever screen it belongs to.
    for (int screen = 0; screen < screens; ++screen) {
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
        std::unique_ptr<xcb_intern_atom_reply_t, FreeXcbReply> atom(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr));
        // Asked not to make the atom: a name nobody made has no owner.
        if (!atom || atom->atom == XCB_ATOM_NONE) continue;
        std::unique_ptr<xcb_get_selection_owner_reply_t, FreeXcbReply> owner(xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
        // A failed request gives a null reply and counts as no owner, so the search goes on to the
        // next screen.
        if (owner && owner->owner != XCB_WINDOW_NONE) return true;
    }
    return false;
}

} // namespace

// The prefix test also accepts variants such as "wayland-egl", while X11 must match "xcb" exactly.
bool translucencyOffered(std::string_view platformName, bool x11CompositingManagerRuns) {
    // Every Wayland compositor blends the surfaces it shows.
    if (platformName.starts_with("wayland")) return true;
    if (platformName == "xcb") return x11CompositingManagerRuns;
    return false;
}

bool compositorOffersTranslucency() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return false;
    const std::string platform = QGuiApplication::platformName().toStdString();
    // Stays false off X11 or without a native X11 interface; translucencyOffered ignores it for
    // other platforms.
    bool manager = false;
    if (platform == "xcb")
        if (auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>())
            manager = compositingManagerRuns(x11->connection());
    return translucencyOffered(platform, manager);
}

bool configureWindowTranslucency(QWidget& window, bool offered) {
    // A child widget or a window already created natively is left untouched, and the caller gets
    // false.
    if (!offered || !window.isWindow() || window.testAttribute(Qt::WA_WState_Created)) return false;
    window.setAttribute(Qt::WA_TranslucentBackground);
    return true;
}

bool isTranslucentWindow(const QWidget& widget) {
    // window() climbs to the top-level ancestor, so a nested widget answers for the window it sits
    // in.
    const QWidget* window = widget.window();
    return window && window->testAttribute(Qt::WA_TranslucentBackground);
}

WindowToolbarSurface::WindowToolbarSurface(QToolBar& toolbar, UserDefaults& defaults)
    : QObject(&toolbar), toolbar_(toolbar), defaults_(defaults) {
    toolbar_.installEventFilter(this);
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        // Only a repaint is needed, because the filter reads the setting afresh through
        // fullGlass() on each paint event.
        if (key.toStdString() == ThemeKeys::ultraGlass) toolbar_.update();
    });
}

bool WindowToolbarSurface::fullGlass() const {
    return storedUltraGlass(defaults_.store());
}

bool WindowToolbarSurface::eventFilter(QObject* watched, QEvent* event) {
    // Drawn before the bar paints its buttons over it.
    if (watched == &toolbar_ && event->type() == QEvent::Paint) {
        // The painter ends with this block, before the bar opens its own: a widget can have only
        // one active painter at a time.
        QPainter painter(&toolbar_);
        if (fullGlass())
            WindowGlassBackground::paint(painter, toolbar_.rect(), toolbar_.palette());
        else
            painter.fillRect(toolbar_.rect(), qColor(AppTheme::background()));
    }
    // The base filter returns false, so the event still reaches the bar and its buttons are drawn
    // on top.
    return QObject::eventFilter(watched, event);
}

} // namespace morvane
