#pragma once

#include "MorvaneCore/Store/Project.h"

namespace morvane {

// Whether the project's repository lies in the folder of the repositories the application
// manages itself (`ProjectCloner::isControlled`). Resolves symbolic links on every call, which
// is why it lives here and not on the record: its answer is what the project's
// `effectiveSandbox`, `usesSharedControlContainer`, `skerrowActive` and summary take.
bool isMorvaneControlled(const Project& project);

} // namespace morvane
