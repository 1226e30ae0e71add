/*
 * Names the class and its property list in two macros, which must be defined before the include
 * below.
 */
#include "MorvaneCore/AppStore/TurnEnd/TurnEndState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS TurnEndState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/TurnEnd/TurnEndProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
