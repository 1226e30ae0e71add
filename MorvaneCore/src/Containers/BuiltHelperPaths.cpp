// The build's own paths are compiled into this source alone: a define on the whole area would put
// the clone's folder into every batch's compile and keep the compiler cache from serving a clone
// in another folder.
#include "BuiltHelperPaths.h"

namespace morvane::containers {

std::string builtExecAgentPath() {
#ifdef MORVANE_EXEC_AGENT_PATH
    return MORVANE_EXEC_AGENT_PATH;
#else
    return {};
#endif
}

std::string builtImageUnpackerPath() {
#ifdef MORVANE_IMAGE_UNPACKER_PATH
    return MORVANE_IMAGE_UNPACKER_PATH;
#else
    return {};
#endif
}

} // namespace morvane::containers
