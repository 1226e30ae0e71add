#pragma once

// What tests look up in the store's state by chat: its controller and its row. Read on the main
// thread, as every read of the state is.

#include <memory>
#include <optional>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane::testing {

inline std::shared_ptr<SessionController> controllerIn(const AppStoreState& state, const SessionID& id) {
    const auto found = state.controllers().find(id);
    return found == state.controllers().end() ? nullptr : found->second;
}

inline std::optional<SessionSummary> rowIn(const AppStoreState& state, const SessionID& id) {
    for (const auto& row : state.summaries())
        if (row.id == id) return row;
    return std::nullopt;
}

} // namespace morvane::testing
