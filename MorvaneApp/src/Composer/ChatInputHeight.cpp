/*
 * Pure arithmetic that keeps the text's height between one line with insets and a cap.
 */
#include "Composer/ChatInputHeight.h"

#include <algorithm>
#include <cmath>

namespace morvane {

double chatInputHeightCap(const ChatInputHeightInputs& in) {
    return in.halfWindowHeight.value_or(6 * in.lineHeight + in.verticalInsets);
}

double chatInputWantedHeight(const ChatInputHeightInputs& in) {
    const double floor = in.lineHeight + in.verticalInsets;
    return std::min(std::max(floor, chatInputHeightCap(in)), std::max(floor, in.contentHeight));
}

bool chatInputHeightChangeMatters(double current, double wanted) {
    return std::abs(current - wanted) > 0.5;
}

} // namespace morvane
