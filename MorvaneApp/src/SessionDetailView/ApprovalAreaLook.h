#pragma once

// The look the approval bar and the question bar share: the same padded, rounded area tinted
// with the palette's attention colour, so that the two read as one place to answer the agent.

#include <QWidget>

#include "Theme/ThemeQt.h"
#include "Widgets/TextColours.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane::ApprovalAreaLook {

inline constexpr int padding = 12;
inline constexpr double cornerRadius = 10;
inline constexpr double fillOpacity = 0.08;
inline constexpr double strokeOpacity = 0.25;

inline void paint(QWidget& area, const ThemeColour& attention) {
    paintTintedCard(area, TextColours::resolved(attention), fillOpacity, strokeOpacity, cornerRadius);
}

} // namespace morvane::ApprovalAreaLook
