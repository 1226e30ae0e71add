#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"

namespace morvane {

// One readable sentence for the transcript when an agent process ends abnormally: what
// happened, what it means for the other sessions in the same sandbox, and what to change.
namespace BackendDiagnostics {

// Killed by signal 9, as a shell reports it (137) or as the process API does (-9).
bool isSIGKILL(std::int32_t exitCode);

// `tool` is the agent tool's short name; `stderrTail` the last lines of its standard error.
std::string abnormalExitMessage(std::string_view tool, std::int32_t exitCode, std::string_view stderrTail,
                                bool containerized);

// For a containerised process killed by signal 9, read against the container runtime's
// findings so the user can tell a lifecycle stop, a crashed VM and a real memory limit apart.
std::string containerKillMessage(std::string_view tool, const ContainerKillDiagnosis& diagnosis,
                                 std::string_view stderrTail);

} // namespace BackendDiagnostics

} // namespace morvane
