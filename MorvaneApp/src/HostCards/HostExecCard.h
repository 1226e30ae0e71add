#pragma once

// The card a pending host-exec approval shows: that the command leaves the sandbox and through
// which gate, the command's breakdown, the exact command in a block of capped height, and the
// agent's reason with the audit's verdict. It has no controls: the approval bar answers.

#include <optional>

#include "MorvaneAppRules/HostExecCardRules.h"
#include "Widgets/WorkCardFrame.h"

class QScrollArea;

namespace morvane {

class HostExecCard : public WorkCardFrame {
    Q_OBJECT
public:
    // `input` as the approval bar reads it from the request (`HostCards::approvalCard`), with the
    // audit once it arrived and the chat's roots; no `tint`: the palette's attention colour. When
    // the audit finishes, the host builds the card again.
    HostExecCard(const HostCards::ExecCardInput& input, const AppPalette& palette,
                 const std::optional<ThemeColour>& tint = std::nullopt, QWidget* parent = nullptr);
    ~HostExecCard() override;

    // The measured height of the command text, 0 until it was laid out.
    double contentHeight() const;
    // The height the command block takes now.
    int commandBlockHeight() const;

    // The badge's colour for a trust value, in the appearance in force.
    static QColor trustColour(HostCards::TrustStyle::Colour colour);

private:
    class CommandBlock;
    CommandBlock* commandBlock_ = nullptr;
};

} // namespace morvane
