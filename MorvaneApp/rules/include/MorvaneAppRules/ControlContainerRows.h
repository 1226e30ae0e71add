#pragma once

// What the control pane says of the shared control containers, decided without Qt: a heading,
// one row per container the manager lists (its agent family, its name, whether it runs), the
// usage of the running one and a line when there is nothing to list.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/ControlContainerInfo.h"

namespace morvane::ControlContainerRows {

struct Row {
    std::string title;  // "Codex"
    std::string detail; // the container's name
    std::string state;  // "Running", "Stopped"
    bool running = false;
    bool operator==(const Row&) const = default;
};

struct Content {
    std::string heading;
    std::vector<Row> rows;
    // "CPU 12% · Memory 1.0 of 4.0 GB" while a container runs and was sampled: what the pane's
    // usage meters say to a screen reader.
    std::optional<std::string> usage;
    // Why nothing is listed.
    std::optional<std::string> note;
    bool operator==(const Content&) const = default;
};

Content content(const ControlContainerInfo& info);
std::string usageLine(const ContainerResourceSample& sample);

} // namespace morvane::ControlContainerRows
