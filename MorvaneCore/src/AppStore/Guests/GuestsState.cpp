/*
 * Defines the `GuestsState` table by naming its class and property list for the shared definitions
 * include.
 */
#include "MorvaneCore/AppStore/Guests/GuestsState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS GuestsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Guests/GuestsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
