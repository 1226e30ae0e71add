#pragma once

// The breakdown of a host command from its parsed summary: the likely purpose with its risk
// banner, the working directory, and the programs it calls, as chips and detail rows for a
// single invocation or as step rows. Everything shown comes from the command text.

#include <QWidget>
#include <optional>
#include <string>

#include "MorvaneCore/Commands/HostCommandSummary.h"
#include "Theme/AppPalette.h"

class QVBoxLayout;

namespace morvane {

class HostCommandBreakdown : public QWidget {
    Q_OBJECT
public:
    // `accent` colours the purpose row, the program and action chips and the plain step icons;
    // `palette` gives the danger colour of risky parts.
    HostCommandBreakdown(const HostCommandSummary::Summary& summary, const ThemeColour& accent,
                         bool showPurpose, const std::optional<std::string>& projectRoot,
                         const std::optional<std::string>& worktreeRoot, const AppPalette& palette,
                         QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    QVBoxLayout* layout_;
};

} // namespace morvane
