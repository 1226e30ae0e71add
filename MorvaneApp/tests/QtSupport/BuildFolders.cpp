// The build's own paths are compiled into this source alone: a define on the whole test program
// would put the clone's folder into every batch's compile and keep the compiler cache from
// serving a clone in another folder.
#include "BuildFolders.h"

namespace morvane::testing {

std::filesystem::path appProgram() {
    return MORVANE_APP_PATH;
}

std::filesystem::path powerHelperProgram() {
    return MORVANE_POWER_HELPER_PATH;
}

std::filesystem::path testOutputDirectory() {
    return MORVANE_TEST_OUTPUT_DIR;
}

} // namespace morvane::testing
