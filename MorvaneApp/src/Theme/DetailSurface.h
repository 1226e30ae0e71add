#pragma once

// The background of the detail column (`root`) and of the panels drawn inside it (`inner`).
// Opaque, unless the ultra-glass preference is on: then an inner surface draws nothing, so the
// root shows through, and the root draws the window glass with the background laid over it.

#include <QWidget>

namespace morvane {

class UserDefaults;

enum class DetailSurfaceLayer { root, inner };
enum class DetailSurfaceContent { opaqueBackground, nothing, glassUnderBackground };

// What a surface of `layer` draws with ultra glass on or off.
DetailSurfaceContent detailSurfaceContent(DetailSurfaceLayer layer, bool ultraGlass);

// The opacity of the background over the glass of a root surface.
inline constexpr double glassBackgroundOpacity = 0.93;

class DetailSurface : public QWidget {
    Q_OBJECT
public:
    using Layer = DetailSurfaceLayer;

    // Reads "morvane.appearance.ultraGlass" whenever it paints, and repaints when the interface
    // writes it, so that every open surface changes at once.
    DetailSurface(Layer layer, UserDefaults& defaults, QWidget* parent = nullptr);

    Layer layer() const { return layer_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Layer layer_;
    UserDefaults& defaults_;
};

} // namespace morvane
