// The build's path of the program is compiled into this source alone, as in the container area's
// BuiltHelperPaths.cpp: a definition on a test source kept it out of its program's batches, where
// it parsed every header of a store again, and out of the compiler cache of a clone in another
// folder.
#include "MeshStoreSupport/StoreCrashChildPath.h"

namespace morvane::testing {

const char* storeCrashChildPath() {
    return MORVANE_STORE_CRASH_CHILD_PATH;
}

} // namespace morvane::testing
