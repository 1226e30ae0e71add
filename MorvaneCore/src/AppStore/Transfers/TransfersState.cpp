/*
 * Hands the class name and its property list to the shared state table include, which supplies
 * TransfersState's definitions.
 */
#include "MorvaneCore/AppStore/Transfers/TransfersState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS TransfersState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Transfers/TransfersProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
