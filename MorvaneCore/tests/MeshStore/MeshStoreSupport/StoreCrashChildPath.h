#pragma once

namespace morvane::testing {

// The store program of this build that the crash tests and the three engines run as a store's
// owner and kill.
const char* storeCrashChildPath();

} // namespace morvane::testing
