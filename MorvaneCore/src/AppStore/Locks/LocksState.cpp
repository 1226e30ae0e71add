/*
 * Builds the definitions of LocksState from its property list through the shared state table
 * include.
 */
#include "MorvaneCore/AppStore/Locks/LocksState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS LocksState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Locks/LocksProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
