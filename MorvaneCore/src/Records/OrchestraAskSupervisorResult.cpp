#include "MorvaneCore/Records/OrchestraAskSupervisorResult.h"

#include <type_traits>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

std::string OrchestraAskSupervisorResult::wireJSON() const {
    JSONObject object = std::visit(
        [](const auto& c) -> JSONObject {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, Answered>)
                return {{"ok", true}, {"answer", c.answer}};
            else
                return {{"ok", false}, {"supervisor_unavailable", true}, {"answer", c.message}};
        },
        value_);
    return JSONValue(std::move(object)).canonicalString();
}

} // namespace morvane
