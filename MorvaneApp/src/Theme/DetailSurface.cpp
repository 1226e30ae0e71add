/*
 * Paints a detail surface by first deciding, from its layer and the stored preference, what it
 * shows; the preference is read anew at each paint, so a change needs only a repaint.
 */
#include "Theme/DetailSurface.h"

#include <QPainter>

#include "Foundation/UserDefaults.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"
#include "Theme/WindowGlassBackground.h"

namespace morvane {

DetailSurfaceContent detailSurfaceContent(DetailSurfaceLayer layer, bool ultraGlass) {
    if (!ultraGlass) return DetailSurfaceContent::opaqueBackground;
    return layer == DetailSurfaceLayer::inner ? DetailSurfaceContent::nothing
                                              : DetailSurfaceContent::glassUnderBackground;
}

DetailSurface::DetailSurface(Layer layer, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), layer_(layer), defaults_(defaults) {
    // `this` as the context ends the connection with the widget. The defaults are held by
    // reference and must outlive it.
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key.toStdString() == ThemeKeys::ultraGlass) update();
    });
}

void DetailSurface::paintEvent(QPaintEvent*) {
    const DetailSurfaceContent content = detailSurfaceContent(layer_, storedUltraGlass(defaults_.store()));
    if (content == DetailSurfaceContent::nothing) return;
    QPainter painter(this);
    QColor background = qColor(AppTheme::background());
    if (content == DetailSurfaceContent::glassUnderBackground) {
        // The glass goes first: the background follows at 0.93 opacity and lets 7 percent of it
        // through.
        WindowGlassBackground::paint(painter, rect(), palette());
        background.setAlphaF(static_cast<float>(glassBackgroundOpacity));
    }
    painter.fillRect(rect(), background);
}

} // namespace morvane
