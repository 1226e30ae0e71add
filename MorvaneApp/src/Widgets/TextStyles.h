#pragma once

// The text styles the rows and cards are described in, as fonts. One point is one logical
// pixel; every size grows and shrinks with the text size the user chose, which the theme
// applies as the application font (the standard size is 10 points there).

#include <QFont>

namespace morvane {

enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2
};

namespace TextStyles {

// The style's size in points before the user's text size.
double points(TextStyle style);
// The factor of the user's text size: the application font against the standard size.
double scale();
// The style's size in logical pixels after the user's text size, for icons that go with it.
int pixels(TextStyle style);
// The application font in the style: its size scaled, headline semibold.
QFont font(TextStyle style);
// The application font at an explicit size in points (scaled), as "15-point body" asks.
QFont font(double points, QFont::Weight weight = QFont::Normal);
// The system's fixed-pitch font at the size, for code and command text.
QFont monospaced(double points, QFont::Weight weight = QFont::Normal);

} // namespace TextStyles
} // namespace morvane
