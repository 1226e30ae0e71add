/*
 * Builds the application palette from the theme's colours and keeps palette and font in step with
 * the settings and the desktop. ThemeController records the desktop's own palette lightness and
 * font once, then apply() combines them with the stored choices, sets the result on the
 * application and signals. The applied palette is itself shared state: isDarkAppearance reads it
 * back, and qColor resolves theme colours by it. Constructing the controller applies nothing, so
 * its owner must call apply() for the first look.
 */
#include "Theme/ThemeQt.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include "Foundation/UserDefaults.h"
#include "Theme/PortalColorScheme.h"
#include "Theme/ThemePreferences.h"

namespace morvane {

namespace {

// Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
bool looksDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor colourWithAlpha(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

} // namespace

bool isDarkAppearance() {
    // A plain QCoreApplication fails the cast too, so the palette is only asked for when a GUI
    // application exists.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return true;
    return looksDark(QGuiApplication::palette());
}

QColor qColor(const ThemeColour& colour) {
    return qColor(colour.resolved(isDarkAppearance()));
}

QColor qColor(const RGBA& c) {
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                            static_cast<float>(c.blue), static_cast<float>(c.alpha));
}

AppPalette storedPalette(const UserDefaults& defaults, bool controlled) {
    return AppPalette::make(storedColorVisionMode(defaults.store()), controlled);
}

QPalette themePalette(bool dark) {
    // Resolves by the argument, not by isDarkAppearance(): while a new scheme is being built, the
    // applied palette is still that of the old one.
    const auto colour = [dark](const ThemeColour& c) { return qColor(c.resolved(dark)); };
    const QColor window = colour(AppTheme::background());
    const QColor surface = colour(AppTheme::surface());
    const QColor text = colour(AppTheme::primaryText());
    // Fusion draws its bevels and frames from the light, mid, dark and shadow shades that this
    // constructor derives from the button and window colours.
    QPalette palette(surface, window);
    // Setting a role without a group sets it for all groups, so the Disabled colours further down
    // must come after these or they would be overwritten.
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, colour(AppTheme::sidebar()));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, surface);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, colourWithAlpha(text, 0.5));
    palette.setColor(QPalette::Highlight, colour(AppTheme::selection()));
    palette.setColor(QPalette::HighlightedText, text);
    // The link colour comes from the standard mode whatever mode is stored, so a colour-vision
    // change leaves this palette as it is.
    const QColor link = colour(AppPalette::make(ColorVisionMode::standard, false).accent);
    palette.setColor(QPalette::Link, link);
    palette.setColor(QPalette::LinkVisited, link);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, colourWithAlpha(text, 0.45));
    palette.setColor(QPalette::Disabled, QPalette::Highlight,
                     colourWithAlpha(colour(AppTheme::selection()), 0.6));
    return palette;
}

ThemeController::ThemeController(UserDefaults& defaults, QApplication& application, QObject* parent)
    : ThemeController(defaults, application, parent, std::make_unique<PortalColorScheme>()) {}

// The initialisers read the palette and font before apply() can replace them. Read later, they
// would return the theme's own values, and system would follow the last applied scheme instead of
// the desktop.
ThemeController::ThemeController(UserDefaults& defaults, QApplication& application, QObject* parent,
                                 std::unique_ptr<PortalColorScheme> desktop)
    : QObject(parent), defaults_(defaults), application_(application), desktop_(std::move(desktop)),
      desktopPaletteIsDark_(looksDark(QApplication::palette())),
      desktopFont_(std::make_unique<QFont>(QApplication::font())) {
    // The palette is made for Fusion; the desktop's own styles draw from their own colours.
    if (application_.style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (ThemeKeys::affectsTheme(key.toStdString())) apply();
    });
    if (desktop_)
        connect(desktop_.get(), &PortalColorScheme::schemeChanged, this, [this] {
            // With light or dark forced, the desktop's scheme has no effect on the result, so its
            // changes are ignored.
            if (storedAppearance(defaults_.store()) == AppAppearance::system) apply();
        });
}

// Defined here, where PortalColorScheme and QFont are complete types; the header only declares
// them, and unique_ptr needs the full type to delete.
ThemeController::~ThemeController() = default;

void ThemeController::apply() {
    const SettingsStore& settings = defaults_.store();
    const std::optional<DesktopColorScheme> desktop = desktop_ ? desktop_->scheme() : std::nullopt;
    QApplication::setPalette(
        themePalette(drawsDark(storedAppearance(settings), desktop, desktopPaletteIsDark_)));
    // Starts from the desktop's font each time, so family and weight stay the user's and only the
    // size changes.
    QFont font = *desktopFont_;
    font.setPointSize(pointSize(storedTextSize(settings)));
    QApplication::setFont(font);
    // Comes last so that listeners calling isDarkAppearance() or qColor() see the new palette. For
    // a colour-vision or glass write, this signal is what carries the news, as palette and font
    // come out the same.
    Q_EMIT themeChanged();
}

} // namespace morvane
