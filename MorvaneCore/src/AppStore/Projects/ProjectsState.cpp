/*
 * Defines the state table of ProjectsState by setting two macros that the shared include then
 * reads.
 */
#include "MorvaneCore/AppStore/Projects/ProjectsState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS ProjectsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Projects/ProjectsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
