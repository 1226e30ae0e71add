/*
 * Turns the rules' tints, texts and symbol names into Qt colours, labels and layouts for the mesh
 * viewer's sections. Colours are resolved at the moment of the call and then fixed in the widget,
 * so a widget built here does not follow a later change of appearance by itself and has to be
 * built again. Labels and rows come back without a parent, and the layout they are added to
 * settles who owns them.
 */
#include "MeshViewer/MeshViewerLook.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane::MeshViewerLook {

namespace {
// The system's named colours, light and dark, as the diagnostic windows draw them.
const ThemeColour meshLookGreen{{0.18, 0.62, 0.31, 1}, {0.25, 0.76, 0.40, 1}};
const ThemeColour meshLookBlue{{0.05, 0.45, 0.90, 1}, {0.24, 0.58, 1.00, 1}};
const ThemeColour meshLookOrange{{0.91, 0.50, 0.05, 1}, {1.00, 0.62, 0.16, 1}};
const ThemeColour meshLookRed{{0.85, 0.19, 0.17, 1}, {1.00, 0.35, 0.32, 1}};
const ThemeColour meshLookPurple{{0.60, 0.27, 0.80, 1}, {0.76, 0.45, 0.95, 1}};
const ThemeColour meshLookTeal{{0.12, 0.58, 0.65, 1}, {0.30, 0.76, 0.82, 1}};
const ThemeColour meshLookGray{{0.50, 0.50, 0.53, 1}, {0.60, 0.60, 0.63, 1}};
const ThemeColour meshLookIndigo{{0.33, 0.32, 0.80, 1}, {0.55, 0.54, 1.00, 1}};
} // namespace

QColor tint(MeshTint tint) {
    switch (tint) {
    case MeshTint::primary:
        return TextColours::primary();
    case MeshTint::secondary:
        return TextColours::secondary();
    case MeshTint::green:
        return TextColours::resolved(meshLookGreen);
    case MeshTint::blue:
        return TextColours::resolved(meshLookBlue);
    case MeshTint::orange:
        return TextColours::resolved(meshLookOrange);
    case MeshTint::red:
        return TextColours::resolved(meshLookRed);
    case MeshTint::purple:
        return TextColours::resolved(meshLookPurple);
    case MeshTint::teal:
        return TextColours::resolved(meshLookTeal);
    case MeshTint::gray:
        return TextColours::resolved(meshLookGray);
    case MeshTint::indigo:
        return TextColours::resolved(meshLookIndigo);
    }
    // Reached only by a value that is none of the enumerators; it falls back to the primary text
    // colour.
    return TextColours::primary();
}

QString text(std::string_view text) {
    // The length is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QLabel* label(const QString& text, TextStyle style, const QColor& colour, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromUtf8(name));
    // By default a QLabel guesses whether its text is rich text. Host names and error messages
    // come from elsewhere, so markup in them has to appear as typed.
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(style));
    TextColours::setTextColour(*label, colour);
    return label;
}

void setText(QLabel& label, const QString& text) {
    if (label.text() != text) label.setText(text);
}

QLabel* symbol(std::string_view name, TextStyle style, const QColor& colour) {
    auto* label = new QLabel;
    const int side = TextStyles::pixels(style);
    label->setObjectName(QStringLiteral("symbol"));
    // A pixmap can't tell which symbol it shows, so the name is kept beside it.
    label->setProperty("symbol", text(name));
    // Rendered for the label's pixel ratio, so the symbol stays sharp on a dense display.
    label->setPixmap(SymbolIcons::tinted(name, side, colour, label->devicePixelRatioF()));
    label->setFixedSize(side, side);
    return label;
}

QLabel* heading(const QString& text) {
    return label(text, TextStyle::headline, TextColours::primary(), "heading");
}

QHBoxLayout* row(int spacing) {
    // Has no owner yet: the caller adds it to another layout, sets it on a widget or deletes it.
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* column(QWidget* owner, int spacing) {
    // Given an owner, the layout is installed on it at once, so the owner must not have a layout
    // already.
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

Date now(const AppStoreState* store) {
    // The store's clock is itself a callable that may be unset, so it is tested before being
    // called. A null store also falls back to the system time.
    if (store && store->now()) return store->now()();
    return Date::now();
}

} // namespace morvane::MeshViewerLook
