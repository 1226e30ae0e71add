/*
 * Defines OpenChatState's members by expanding the shared state-table definitions over the
 * properties listed in OpenChatProperties.def.
 */
#include "MorvaneCore/AppStore/OpenChat/OpenChatState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS OpenChatState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/OpenChat/OpenChatProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
