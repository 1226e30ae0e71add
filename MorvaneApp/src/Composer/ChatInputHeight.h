#pragma once

// How tall the chat input field wants to be, free of Qt: from one line up to a cap, following
// the laid-out text in between.

#include <optional>

namespace morvane {

struct ChatInputHeightInputs {
    double lineHeight = 0;     // one line of the field's font
    double verticalInsets = 0; // the insets above and below the text together
    double contentHeight = 0;  // the laid-out text plus the insets
    // Half the height of the window the field belongs to (of the window a sheet is attached to);
    // none when the field is in no window.
    std::optional<double> halfWindowHeight;
};

// With no window the cap is six lines.
double chatInputHeightCap(const ChatInputHeightInputs& in);
// Never below one line, even when the cap is.
double chatInputWantedHeight(const ChatInputHeightInputs& in);
// Changes of half a pixel or less are not reported to the host.
bool chatInputHeightChangeMatters(double current, double wanted);

} // namespace morvane
