#pragma once

// What the end of a turn alone writes, observed as the store's state is: the classification of
// the chat that finished last, while it runs. Its readers ask `TurnEnd`.

#include <optional>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"

namespace morvane {

class TurnEndState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS TurnEndState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/TurnEnd/TurnEndProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
