#pragma once

// The main window's surface: whether it is see-through, and what its toolbar draws behind its
// buttons. A window can show what lies behind it only where a compositor blends windows (an
// X11 compositing manager, or any Wayland compositor); elsewhere it stays opaque and these
// calls change nothing.

#include <QObject>
#include <string_view>

class QToolBar;
class QWidget;

namespace morvane {

class UserDefaults;

// Whether a window can be made see-through on the platform `platformName` (Qt's name for it:
// "xcb", "wayland", "offscreen", …), given whether an X11 compositing manager runs.
bool translucencyOffered(std::string_view platformName, bool x11CompositingManagerRuns);
// The same for the platform the application runs on now, asking the X server whether a
// compositing manager owns the screen's "_NET_WM_CM_S<n>" selection.
bool compositorOffersTranslucency();

// Makes `window` non-opaque with a clear background when the compositor offers it, so that the
// glass of the interface shows what lies behind the window. It must not have been shown yet:
// the alpha channel is chosen when the native window is made. Answers whether it did.
bool configureWindowTranslucency(QWidget& window, bool offered = compositorOffersTranslucency());
// Whether `widget`'s window was made see-through.
bool isTranslucentWindow(const QWidget& widget);

// What the window's toolbar draws behind its buttons, by "morvane.appearance.ultraGlass": on,
// the window glass; off, the application's background colour. Either way the background is
// drawn, never left to the style. Follows writes of the setting; lives as a child of the bar.
class WindowToolbarSurface : public QObject {
    Q_OBJECT
public:
    WindowToolbarSurface(QToolBar& toolbar, UserDefaults& defaults);

    bool fullGlass() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QToolBar& toolbar_;
    UserDefaults& defaults_;
};

} // namespace morvane
