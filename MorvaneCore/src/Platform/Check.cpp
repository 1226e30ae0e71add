/*
 * Reports a failed check on standard error, then aborts the process, so it never returns to its
 * caller.
 */
#include "MorvaneCore/Platform/Check.h"

#include <cstdio>
#include <cstdlib>

namespace morvane {

void checkFailed(const char* condition, const char* message, const char* file, int line) {
    std::fprintf(stderr, "morvane: check failed at %s:%d: %s (%s)\n", file, line, message, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace morvane
