/*
 * Names a class and its property list in two macros, which must precede the shared definitions
 * include.
 */
#include "MorvaneCore/AppStore/Runners/RunnersState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS RunnersState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Runners/RunnersProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
