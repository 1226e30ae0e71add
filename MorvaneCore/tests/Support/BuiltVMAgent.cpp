// The agent's path is compiled into this source alone: a define on a whole test program would put
// the clone's folder into every batch's compile and keep the compiler cache from serving a clone in
// another folder.
#include "Support/BuiltVMAgent.h"

namespace morvane::testing {

std::string builtVMAgentExecutable() {
    return MORVANE_VM_AGENT_EXECUTABLE;
}

} // namespace morvane::testing
