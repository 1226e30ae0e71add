// The open chat's status summary.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

void AppStore::regenerateSummary() {}

} // namespace morvane
