#include "MorvaneCore/AppStore/Todos/TodosState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS TodosState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Todos/TodosProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
