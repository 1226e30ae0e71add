/*
 * Holds the colour palettes as function-local statics, built on first call and alive until the
 * program ends, so the references handed out may be kept. forMode() picks a palette and
 * Palette::colour() picks a token's colour in it. The palettes differ in their keyword, string,
 * number and type colours and share the comment and plain ones.
 */
#include "Editor/SyntaxTheme.h"

namespace morvane::SyntaxTheme {

namespace {

// Channels run from 0 to 1, in the order red, green, blue, alpha.
ThemeColour dynamic(RGBA light, RGBA dark) {
    return {light, dark};
}

const ThemeColour& plainColour() {
    static const ThemeColour colour = dynamic({0.13, 0.13, 0.15, 1}, {0.80, 0.81, 0.83, 1});
    return colour;
}

const ThemeColour& commentColour() {
    static const ThemeColour colour = dynamic({0.42, 0.48, 0.52, 1}, {0.45, 0.50, 0.55, 1});
    return colour;
}

// The braces fill Palette in its declared order: keyword, string, comment, number, type, plain.
// The comment colour is put in between, so number is the third parameter here but the fourth field
// there; reordering the fields would silently swap colours.
Palette palette(ThemeColour keyword, ThemeColour string, ThemeColour number, ThemeColour type) {
    return {keyword, string, commentColour(), number, type, plainColour()};
}

} // namespace

const ThemeColour& Palette::colour(SyntaxToken token) const {
    switch (token) {
    case SyntaxToken::keyword:
        return keyword;
    case SyntaxToken::string:
        return string;
    case SyntaxToken::comment:
        return comment;
    case SyntaxToken::number:
        return number;
    case SyntaxToken::type:
        return type;
    }
    // Reached only by a value outside the enumerators above, which is then drawn as plain text.
    return plain;
}

const Palette& standard() {
    static const Palette p = palette(dynamic({0.68, 0.13, 0.49, 1}, {1.00, 0.48, 0.71, 1}),
                                     dynamic({0.77, 0.16, 0.11, 1}, {0.99, 0.51, 0.44, 1}),
                                     dynamic({0.11, 0.16, 0.82, 1}, {0.85, 0.79, 0.49, 1}),
                                     dynamic({0.06, 0.41, 0.63, 1}, {0.40, 0.72, 0.64, 1}));
    return p;
}

const Palette& redGreenSafe() {
    static const Palette p = palette(dynamic({0.61, 0.24, 0.51, 1}, {0.85, 0.55, 0.72, 1}),
                                     dynamic({0.74, 0.32, 0.00, 1}, {0.93, 0.55, 0.24, 1}),
                                     dynamic({0.00, 0.40, 0.66, 1}, {0.36, 0.71, 0.92, 1}),
                                     dynamic({0.00, 0.52, 0.42, 1}, {0.22, 0.76, 0.60, 1}));
    return p;
}

const Palette& blueYellowSafe() {
    static const Palette p = palette(dynamic({0.80, 0.12, 0.42, 1}, {0.95, 0.40, 0.62, 1}),
                                     dynamic({0.74, 0.10, 0.12, 1}, {0.92, 0.36, 0.34, 1}),
                                     dynamic({0.00, 0.50, 0.36, 1}, {0.22, 0.76, 0.55, 1}),
                                     dynamic({0.34, 0.28, 0.72, 1}, {0.62, 0.55, 0.95, 1}));
    return p;
}

const Palette& forMode(ColorVisionMode mode) {
    switch (mode) {
    case ColorVisionMode::standard:
        return standard();
    case ColorVisionMode::deuteranopia:
    case ColorVisionMode::protanopia:
        return redGreenSafe();
    case ColorVisionMode::tritanopia:
        return blueYellowSafe();
    }
    return standard();
}

} // namespace morvane::SyntaxTheme
