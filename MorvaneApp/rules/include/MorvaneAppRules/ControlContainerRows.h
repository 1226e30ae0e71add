#pragma once

// What the control pane's container block says of the shared control containers, decided
// without Qt: its section title, one row per container the manager lists (its agent family,
// its name, whether it runs) or, with none listed, one row for the control container as a
// whole, the usage of the running one for a screen reader, and the note shown while the
// container service is off.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/ControlPaneRules.h"
#include "MorvaneCore/AppStore/State/ControlContainerInfo.h"

namespace morvane::ControlContainerRows {

struct Row {
    std::string title;  // "Codex"; "Control container" for the row standing for all of them
    std::string detail; // the container's name; empty on the summary row
    std::string state;  // "2 active", "Running", "Stopped", "Not created", "Service off"
    bool running = false;
    // The dot's colour: success while running, attention when stopped, secondary otherwise.
    ControlPaneRules::Tint tint = ControlPaneRules::Tint::secondary;
    bool operator==(const Row&) const = default;
};

struct Content {
    std::string heading;
    std::vector<Row> rows;
    // "CPU 12% · Memory 1.0 of 4.0 GB" while a container runs and was sampled: what the pane's
    // usage meters say to a screen reader.
    std::optional<std::string> usage;
    // Shown in place of the meters while the container service is off.
    std::optional<std::string> note;
    bool operator==(const Content&) const = default;
};

Content content(const ControlContainerInfo& info);
std::string usageLine(const ContainerResourceSample& sample);

} // namespace morvane::ControlContainerRows
