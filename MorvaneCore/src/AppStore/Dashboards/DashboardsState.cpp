/*
 * Names the class and its property list in two macros, from which the shared include produces the
 * definitions for DashboardsState.
 */
#include "MorvaneCore/AppStore/Dashboards/DashboardsState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS DashboardsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Dashboards/DashboardsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
