#pragma once

// The card an agent's request to have the user operate its VM shows in the approval bar: what
// the hand-over is, what the agent asks the user to do and, when it gave one, why. Display
// only: the bar holds the answers.

#include <optional>
#include <string>

#include "Theme/AppPalette.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane {

class MacVMOperatorRequestCard : public WorkCardFrame {
    Q_OBJECT
public:
    // No tint: the palette's attention colour. A blank reason shows no reason block.
    MacVMOperatorRequestCard(const std::string& instructions, const std::optional<std::string>& reason,
                             const AppPalette& palette, const std::optional<ThemeColour>& tint = std::nullopt,
                             QWidget* parent = nullptr);
};

} // namespace morvane
