/*
 * Produces the state table's definitions from a shared include, which needs the class and property
 * macros defined before it.
 */
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommandsState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS RemoteCommandsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/RemoteCommands/RemoteCommandsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
