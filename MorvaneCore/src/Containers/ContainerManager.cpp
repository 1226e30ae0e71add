#include "MorvaneCore/Containers/ContainerManager.h"

namespace morvane {

// Out of line so that the interfaces' type information lives in one object.
ContainerEngine::~ContainerEngine() = default;
ContainerManager::~ContainerManager() = default;

} // namespace morvane
