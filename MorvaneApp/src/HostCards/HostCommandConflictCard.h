#pragma once

// The card a host-exec approval shows instead of the approval card when other chats of the
// project are running a similar command: this chat's command, each other chat with its command
// and why they look alike, and what Wait and Run anyway do. The bar offers the answers.

#include <optional>

#include "MorvaneAppRules/HostExecCardRules.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane {

class HostCommandConflictCard : public WorkCardFrame {
    Q_OBJECT
public:
    // `info` as `HostCards::conflictInfo` reads it from the request; no `tint`: the palette's
    // attention colour.
    HostCommandConflictCard(const HostCards::ConflictInfo& info, const AppPalette& palette,
                            const std::optional<ThemeColour>& tint = std::nullopt, QWidget* parent = nullptr);
};

} // namespace morvane
