/*
 * Names a class and its property list in two macros, then includes the shared state-table
 * definitions for them.
 */
#include "MorvaneCore/AppStore/Orchestration/OrchestrationState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS OrchestrationState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Orchestration/OrchestrationProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
