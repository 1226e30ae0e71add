#include "MorvaneCore/Records/OrchestraReplyResult.h"

#include <type_traits>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

std::string OrchestraReplyResult::wireJSON() const {
    JSONObject object = std::visit(
        [](const auto& c) -> JSONObject {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, Unknown>)
                return {{"ok", false}, {"message", c.message}};
            else
                return {{"ok", true}};
        },
        value_);
    return JSONValue(std::move(object)).canonicalString();
}

} // namespace morvane
