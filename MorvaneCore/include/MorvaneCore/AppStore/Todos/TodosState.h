#pragma once

// What the to-dos' domain alone writes, observed as the store's state is: the to-dos, the summary
// lines of their groups, and the triage's sort, progress and tokens. Its readers ask `TodoList`.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/Store/Todo.h"

namespace morvane {

class TodosState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS TodosState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Todos/TodosProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
