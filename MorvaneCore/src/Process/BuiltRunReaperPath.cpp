// The build's own path is compiled into this source alone, as in the container area's
// BuiltHelperPaths.cpp: a define on the whole area would keep the compiler cache from serving a
// clone in another folder.
#include "BuiltRunReaperPath.h"

namespace morvane::process_detail {

std::string builtRunReaperPath() {
#ifdef MORVANE_RUN_REAPER_PATH
    return MORVANE_RUN_REAPER_PATH;
#else
    return {};
#endif
}

} // namespace morvane::process_detail
