#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// One control container of the container service, which keeps one per agent family.
// Identified by `name`.
struct ControlContainerEntry {
    std::string typeLabel; // the display name of the agent family the container serves
    std::string name;
    bool running = false;
    const std::string& id() const { return name; }
};
BOOST_DESCRIBE_STRUCT(ControlContainerEntry, (), (typeLabel, name, running))

// The container service as the control panel shows it. A plain value, compared field by field.
struct ControlContainerInfo {
    bool serviceEnabled = false; // switched on in the settings
    bool exists = false;         // as the container manager reports
    bool running = false;
    std::vector<ControlContainerEntry> entries;
    std::int64_t cpus = 0;      // the control container's configured CPU count
    std::int64_t memoryGiB = 0; // and its configured memory
    std::int64_t activeSessions = 0;
    std::int64_t controlProjects = 0;
    std::optional<ContainerResourceSample> usage; // absent when no sample was taken
};
BOOST_DESCRIBE_STRUCT(ControlContainerInfo, (),
                      (serviceEnabled, exists, running, entries, cpus, memoryGiB, activeSessions,
                       controlProjects, usage))

} // namespace morvane
