#include "MorvaneCore/AppStore/ControlPanel/ControlPanelState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS ControlPanelState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/ControlPanel/ControlPanelProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
