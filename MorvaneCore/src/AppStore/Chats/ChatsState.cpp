/*
 * Defines ChatsState's members by expanding the shared table definitions over the property list
 * named below.
 */
#include "MorvaneCore/AppStore/Chats/ChatsState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS ChatsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Chats/ChatsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
