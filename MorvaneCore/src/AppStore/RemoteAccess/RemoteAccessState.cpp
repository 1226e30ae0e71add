/*
 * Names the class and its property list in two macros, which must be defined before the shared
 * definitions are included.
 */
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccessState.h"

#include "../State/ComputerName.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS RemoteAccessState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/RemoteAccess/RemoteAccessProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
