/*
 * Stamps out the member definitions of the sign-in state table from its property list, through the
 * shared include.
 */
#include "MorvaneCore/AppStore/SignIns/SignInsState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS SignInsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/SignIns/SignInsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
