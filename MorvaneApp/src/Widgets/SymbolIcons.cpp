#include "Widgets/SymbolIcons.h"

#include <QDebug>
#include <QPainter>
#include <QPixmapCache>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace morvane::SymbolIcons {

namespace {

// Symbols whose meaning no Adwaita icon carries (the theme's nearest would say something else:
// a star for sparkles, a flask for an atom, a gauge for a bolt), drawn by us in the theme's
// symbolic style, one colour on transparency.
constexpr std::string_view drawn[] = {
    "arrow.down.circle.fill",
    "arrow.down.left.square",
    "arrow.triangle.branch",
    "arrow.triangle.merge",
    "arrow.up.right.square",
    "atom",
    "bolt",
    "bolt.fill",
    "bolt.slash",
    "brain",
    "bubble.left",
    "bubble.left.and.exclamationmark.bubble.right",
    "chart.bar",
    "circle",
    "hand.thumbsup",
    "lightbulb",
    "link",
    "qrcode",
    "sparkles",
    "tray",
    "wand.and.stars",
    "xmark.circle.fill",
};

// Names the theme lacks a picture for take the nearest meaning.
constexpr std::pair<std::string_view, std::string_view> map[] = {
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"arrow.right.circle", "go-next-symbolic"},
    {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
    {"arrow.turn.down.right", "go-next-symbolic"},
    {"arrow.uturn.backward", "edit-undo-symbolic"},
    {"bell.and.waves.left.and.right.fill", "preferences-system-notifications-symbolic"},
    {"calendar", "x-office-calendar-symbolic"},
    {"checklist", "checkbox-checked-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"checkmark.circle", "emblem-ok-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"checkmark.seal", "emblem-ok-symbolic"},
    {"checkmark.seal.fill", "emblem-ok-symbolic"},
    {"checkmark.square.fill", "checkbox-checked-symbolic"},
    {"chevron.down", "pan-down-symbolic"},
    {"chevron.right", "pan-end-symbolic"},
    {"chevron.up", "pan-up-symbolic"},
    {"circle.dotted", "content-loading-symbolic"},
    {"clock", "document-open-recent-symbolic"},
    {"cloud", "weather-overcast-symbolic"},
    {"desktopcomputer", "computer-symbolic"},
    {"display", "video-display-symbolic"},
    {"doc.badge.gearshape", "document-properties-symbolic"},
    {"doc.on.doc", "edit-copy-symbolic"},
    {"doc.text", "text-x-generic-symbolic"},
    {"dot.radiowaves.up.forward", "network-wireless-symbolic"},
    {"ellipsis.bubble", "view-more-symbolic"},
    {"ellipsis.circle", "view-more-symbolic"},
    {"exclamationmark.arrow.triangle.2.circlepath", "emblem-synchronizing-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"externaldrive.connected.to.line.below", "drive-multidisk-symbolic"},
    {"flag.checkered", "emoji-flags-symbolic"},
    {"folder", "folder-symbolic"},
    {"folder.badge.plus", "folder-new-symbolic"},
    {"forward.end.alt.fill", "media-skip-forward-symbolic"},
    {"gauge.with.dots.needle.33percent", "power-profile-power-saver-symbolic"},
    {"gauge.with.dots.needle.67percent", "power-profile-balanced-symbolic"},
    {"gauge.with.dots.needle.100percent", "power-profile-performance-symbolic"},
    {"globe", "web-browser-symbolic"},
    {"hammer", "applications-engineering-symbolic"},
    {"hammer.fill", "applications-engineering-symbolic"},
    {"hourglass", "appointment-soon-symbolic"},
    {"hourglass.circle.fill", "appointment-soon-symbolic"},
    {"apple.terminal.circle.fill", "utilities-terminal-symbolic"},
    {"hand.point.up.left.fill", "input-mouse-symbolic"},
    {"pip", "focus-windows-symbolic"},
    {"power", "system-shutdown-symbolic"},
    {"house", "go-home-symbolic"},
    {"key.fill", "dialog-password-symbolic"},
    {"largecircle.fill.circle", "media-record-symbolic"},
    {"leaf", "emoji-nature-symbolic"},
    {"list.bullet.clipboard", "view-list-symbolic"},
    {"lock.fill", "changes-prevent-symbolic"},
    {"lock.open", "changes-allow-symbolic"},
    {"lock.shield", "security-high-symbolic"},
    {"macwindow", "focus-windows-symbolic"},
    {"magnifyingglass", "edit-find-symbolic"},
    {"pause.circle", "media-playback-pause-symbolic"},
    {"pause.circle.fill", "media-playback-pause-symbolic"},
    {"pencil", "document-edit-symbolic"},
    {"pencil.circle", "document-edit-symbolic"},
    {"person.2", "system-users-symbolic"},
    {"person.2.fill", "system-users-symbolic"},
    {"person.3.fill", "system-users-symbolic"},
    {"person.fill.questionmark", "dialog-question-symbolic"},
    {"play.circle", "media-playback-start-symbolic"},
    {"play.fill", "media-playback-start-symbolic"},
    {"questionmark.bubble", "dialog-question-symbolic"},
    {"questionmark.circle", "dialog-question-symbolic"},
    {"questionmark.circle.fill", "dialog-question-symbolic"},
    {"rectangle.3.group.fill", "view-grid-symbolic"},
    {"rectangle.bottomhalf.inset.filled", "go-bottom-symbolic"},
    {"rectangle.split.3x1", "view-dual-symbolic"},
    {"repeat", "media-playlist-repeat-symbolic"},
    {"shippingbox", "package-x-generic-symbolic"},
    {"shippingbox.fill", "package-x-generic-symbolic"},
    {"sidebar.leading", "sidebar-show-symbolic"},
    {"sidebar.left", "sidebar-show-symbolic"},
    {"sidebar.right", "sidebar-show-right-symbolic"},
    {"slider.horizontal.3", "preferences-system-symbolic"},
    {"snowflake", "weather-snow-symbolic"},
    {"square.and.arrow.down", "document-save-symbolic"},
    {"square.and.arrow.up", "document-send-symbolic"},
    {"square.and.pencil", "document-edit-symbolic"},
    {"square.stack.3d.up", "view-paged-symbolic"},
    {"stop.circle", "process-stop-symbolic"},
    {"stop.circle.fill", "process-stop-symbolic"},
    {"terminal", "utilities-terminal-symbolic"},
    {"trash", "user-trash-symbolic"},
    {"tray.and.arrow.down", "document-save-symbolic"},
    {"waveform", "audio-x-generic-symbolic"},
    {"wrench.and.screwdriver", "emblem-system-symbolic"},
    {"xmark", "window-close-symbolic"},
    {"xmark.octagon", "dialog-error-symbolic"},
    {"xmark.octagon.fill", "dialog-error-symbolic"},
    {"xmark.rectangle", "edit-clear-all-symbolic"},
    {"paperclip", "mail-attachment-symbolic"},
    {"photo", "image-x-generic-symbolic"},
    {"doc", "text-x-generic-symbolic"},
    {"arrow.down", "go-down-symbolic"},
    {"arrow.up", "go-up-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"gearshape", "emblem-system-symbolic"},
    {"plus.circle", "list-add-symbolic"},
    {"arrow.up.circle", "go-up-symbolic"},
    {"arrow.down.circle", "go-down-symbolic"},
    {"arrow.counterclockwise", "object-rotate-left-symbolic"},
    {"arrow.left.arrow.right", "object-flip-horizontal-symbolic"},
    {"doc.text.magnifyingglass", "edit-find-symbolic"},
    {"list.bullet.rectangle", "view-list-symbolic"},
    {"person.crop.circle.badge.questionmark", "dialog-question-symbolic"},
    {"person.crop.circle.badge.checkmark", "avatar-default-symbolic"},
    {"bell.slash", "notifications-disabled-symbolic"},
    {"cursorarrow.motionlines", "input-mouse-symbolic"},
    {"hand.raised", "dialog-warning-symbolic"},
    {"server.rack", "network-server-symbolic"},
    {"square.split.2x1", "view-dual-symbolic"},
    {"octagon", "process-stop-symbolic"},
    {"person", "avatar-default-symbolic"},
    {"plus", "list-add-symbolic"},
    {"shield.lefthalf.filled", "security-high-symbolic"},
    {"bubble.left.and.bubble.right", "chat-message-new-symbolic"},
    {"paperplane", "mail-send-symbolic"},
    {"paperplane.fill", "mail-send-symbolic"},
    {"ellipsis", "view-more-horizontal-symbolic"},
    {"checkmark.circle", "emblem-ok-symbolic"},
    {"text.word.spacing", "format-text-plaintext-symbolic"},
    {"curlybraces", "text-x-generic-symbolic"},
    {"swift", "text-x-generic-symbolic"},
    {"doc.questionmark", "dialog-question-symbolic"},
    {"eye", "view-reveal-symbolic"},
    {"internaldrive", "document-save-symbolic"},
    {"paintbrush", "color-select-symbolic"},
    {"bell.badge", "preferences-system-notifications-symbolic"},
    {"bell", "preferences-system-notifications-symbolic"},
    {"cpu", "application-x-firmware-symbolic"},
    {"circle.dotted.and.circle", "network-workgroup-symbolic"},
    {"antenna.radiowaves.left.and.right", "network-wireless-symbolic"},
    {"macbook.and.iphone", "video-joined-displays-symbolic"},
    {"network", "network-wired-symbolic"},
    {"tray.full", "view-list-symbolic"},
    {"point.3.connected.trianglepath.dotted", "network-workgroup-symbolic"},
    {"arrow.down.doc", "folder-download-symbolic"},
    {"plus.square.on.square", "tab-new-symbolic"},
    {"arrow.down.left.circle", "go-down-symbolic"},
    {"arrow.up.right.circle", "go-up-symbolic"},
    {"iphone", "phone-symbolic"},
    {"rectangle.portrait.and.arrow.right", "system-log-out-symbolic"},
};

// Shown in place of a name found in neither table, so that the gap is visible on screen.
constexpr std::string_view unknownSymbol = "image-missing-symbolic";

} // namespace

// An exact, case-sensitive match in which the first entry wins. Empty means the name has no theme
// icon, which is also the answer for the drawn ones: "bolt" gives nothing here, while drawing
// gives its path. The view returned points at a literal and stays valid for the life of the
// program.
std::string_view themeName(std::string_view symbol) {
    for (const auto& [name, theme] : map)
        if (name == symbol) return theme;
    return {};
}

// The file in the resources must be named exactly as the symbol is: "bolt.fill" becomes
// ":/symbols/bolt.fill.svg". A new entry in the table of drawn names therefore needs a file of
// that name. The path is built without checking that the file exists; an empty string means only
// that the name is not in the table.
QString drawing(std::string_view symbol) {
    for (std::string_view name : drawn)
        if (name == symbol)
            return QStringLiteral(":/symbols/") + QString::fromLatin1(name.data(), qsizetype(name.size())) +
                   QStringLiteral(".svg");
    return {};
}

// Collects the names from both tables, so an entry added to either appears here without further
// work. The views point at literals and outlive the vector.
std::vector<std::string_view> knownSymbols() {
    std::vector<std::string_view> names(std::begin(drawn), std::end(drawn));
    for (const auto& entry : map)
        names.push_back(entry.first);
    // Sorting mixes the drawn and the theme names into one order; it does not remove repeats, so a
    // name entered twice comes back twice.
    std::sort(names.begin(), names.end());
    return names;
}

// Main thread only, as QPixmapCache requires. `side` is in logical pixels, and the pixmap returned
// carries its device pixel ratio, so callers lay it out by `side` and not by its count of pixels.
QPixmap tinted(std::string_view symbol, int side, const QColor& colour, qreal devicePixelRatio) {
    // Painted rows ask for the same few marks on every paint; each would load its icon anew.
    const QString key = QStringLiteral("morvane-tinted:%1:%2:%3:%4")
                            .arg(QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())))
                            .arg(side)
                            .arg(colour.rgba64().toArgb32(), 0, 16)
                            .arg(devicePixelRatio);
    if (QPixmap cached; QPixmapCache::find(key, &cached)) return cached;
    // Only the alpha of this picture matters below. At side 16 and ratio 2 the icon is asked for
    // 32 by 32 device pixels, but it may return fewer, so the output takes its size from the mask
    // and not from `side`.
    const QPixmap mask = icon(symbol).pixmap(QSize(side, side), devicePixelRatio);
    QPixmap out(mask.size());
    // Must match the mask before painting starts: a 32-pixel mask of ratio 2 covers 16 logical
    // units, which would fill only a quarter of an output left at ratio 1.
    out.setDevicePixelRatio(mask.devicePixelRatio());
    // A new pixmap's contents are undefined, and stray alpha would be coloured along with the
    // mask.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.drawPixmap(0, 0, mask);
    // SourceIn keeps the new colour only as far as the pixels already there are opaque. An edge
    // pixel at half alpha filled with opaque red becomes red at half alpha, which preserves the
    // smooth edges; a colour that is itself half transparent would leave a quarter there.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // out.rect() counts device pixels while the painter works in logical units, so at ratio 2 the
    // rectangle is larger than the picture; what lies outside is clipped and the whole picture is
    // covered.
    painter.fillRect(out.rect(), colour);
    // Painting has to end before the pixmap is handed on, since QPixmap makes a full copy of one
    // still being painted instead of sharing it.
    painter.end();
    // The cache may evict an entry at any time; the next call then simply paints it again.
    QPixmapCache::insert(key, out);
    return out;
}

// Runs once per process, however many icons are asked for. A theme name set elsewhere after that
// first run is left as it is.
void ensureThemeSearchPath() {
    static std::once_flag once;
    std::call_once(once, [] {
        QStringList paths = QIcon::themeSearchPaths();
        const QString system = QStringLiteral("/usr/share/icons");
        // Appended last, so the paths Qt already had are searched first.
        if (!paths.contains(system)) paths.append(system);
        QIcon::setThemeSearchPaths(paths);
        // A theme already chosen is kept. Only no theme at all, or hicolor, the bare fallback that
        // other themes build on, gives way to Adwaita, whose names the table uses.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        // Set even when another theme is in force, so that a name that theme lacks can still be
        // found in Adwaita.
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    });
}

QIcon icon(std::string_view symbol) {
    // A drawn symbol returns before any theme is touched, so it looks the same whatever theme is
    // in force.
    if (const QString own = drawing(symbol); !own.isEmpty()) return QIcon(own);
    // Has to come before fromTheme below, which searches the paths and themes set here.
    ensureThemeSearchPath();
    std::string_view theme = themeName(symbol);
    if (theme.empty()) {
#ifndef NDEBUG
        // Debug builds warn once for each unknown name; without the set, a row that repaints could
        // log the same name again and again. The lock guards the set if icons are asked for from
        // several threads.
        static std::mutex mutex;
        static std::set<std::string, std::less<>> reported;
        std::lock_guard lock(mutex);
        // emplace reports true only when the name was not yet in the set, so testing and recording
        // are one step under the lock.
        if (reported.emplace(symbol).second)
            qWarning().noquote() << "No icon for the symbol"
                                 << QString::fromUtf8(symbol.data(), qsizetype(symbol.size()));
#endif
        // Outside the debug-only block, so release builds fall back to the same picture without
        // the warning.
        theme = unknownSymbol;
    }
    return QIcon::fromTheme(QString::fromLatin1(theme.data(), qsizetype(theme.size())));
}

} // namespace morvane::SymbolIcons
