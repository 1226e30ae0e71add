/*
 * Names the state class and its property list in two macros, which must precede the shared
 * definitions' include.
 */
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessagingState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS MeshMessagingState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/MeshMessaging/MeshMessagingProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
