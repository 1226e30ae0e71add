#include "MorvaneCore/AppStore/MainExecutor.h"

#include <cstdio>
#include <cstdlib>

namespace morvane {

void requireMainThread([[maybe_unused]] const MainExecutor& executor,
                       [[maybe_unused]] std::string_view what) {
#ifndef MORVANE_NO_MAIN_THREAD_CHECKS
    if (executor.isCurrent()) return;
    std::fprintf(stderr, "main-thread confinement violated: %.*s touched off the main thread\n",
                 static_cast<int>(what.size()), what.data());
    std::abort();
#endif
}

} // namespace morvane
