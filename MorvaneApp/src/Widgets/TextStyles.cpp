/*
 * Turns a text style or an explicit size into a font by multiplying it with the ratio of the
 * application font to the standard size. That ratio is read anew on each call, so fonts made
 * earlier keep their size until they are requested again.
 */
#include "Widgets/TextStyles.h"

#include <QApplication>
#include <QFontDatabase>
#include <algorithm>
#include <cmath>

namespace morvane::TextStyles {

namespace {
constexpr double standardApplicationPoints = 10;

QFont sized(QFont font, double pointsAtStandard, QFont::Weight weight) {
    // Rounded, and at least 1 because Qt refuses a pixel size of zero: 13 under an 11-point
    // application font is 14.3, so 14.
    font.setPixelSize(std::max(1, int(std::lround(pointsAtStandard * scale()))));
    font.setWeight(weight);
    return font;
}
} // namespace

double points(TextStyle style) {
    switch (style) {
    case TextStyle::largeTitle:
        return 26;
    case TextStyle::title:
        return 22;
    case TextStyle::title2:
        return 17;
    case TextStyle::title3:
        return 15;
    case TextStyle::headline:
    case TextStyle::body:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::subheadline:
        return 11;
    case TextStyle::footnote:
    case TextStyle::caption:
    case TextStyle::caption2:
        return 10;
    }
    return 13;
}

double scale() {
    // A font sized in pixels reports -1 points; the factor is then 1.
    const double applied = QApplication::font().pointSizeF();
    return applied > 0 ? applied / standardApplicationPoints : 1.0;
}

QFont font(TextStyle style) {
    return sized(QApplication::font(), points(style),
                 style == TextStyle::headline ? QFont::DemiBold : QFont::Normal);
}

QFont font(double pointsAtStandard, QFont::Weight weight) {
    return sized(QApplication::font(), pointsAtStandard, weight);
}

QFont monospaced(double pointsAtStandard, QFont::Weight weight) {
    return sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), pointsAtStandard, weight);
}

int pixels(TextStyle style) {
    // Cuts the fraction where fonts round it: 13 at a factor of 1.2 gives 15 here and a 16-pixel
    // font.
    return int(points(style) * scale());
}

} // namespace morvane::TextStyles
