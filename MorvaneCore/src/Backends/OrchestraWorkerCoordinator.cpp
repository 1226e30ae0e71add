#include "MorvaneCore/Backends/OrchestraWorkerCoordinator.h"

namespace morvane {

// Out of line so that the interface's type information lives in one object.
OrchestraWorkerCoordinator::~OrchestraWorkerCoordinator() = default;

} // namespace morvane
