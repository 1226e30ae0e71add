#include "MorvaneCore/Records/OrchestraSubagentResult.h"

#include <type_traits>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace {

// The agent reads a missing model as null, never as an empty string or a missing key.
JSONValue modelValue(const std::optional<std::string>& model) {
    return model ? JSONValue(*model) : JSONValue(nullptr);
}

} // namespace

std::string OrchestraSubagentResult::wireJSON() const {
    JSONObject object = std::visit(
        [](const auto& c) -> JSONObject {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Denied>) {
                return {{"denied", true}, {"message", c.message}};
            } else if constexpr (std::is_same_v<T, Spawned>) {
                return {{"ok", true},
                        {"worker_id", c.workerID.rawValue()},
                        {"status", "running"},
                        {"title", c.title},
                        {"model", modelValue(c.model)}};
            } else {
                return {{"ok", true},       {"worker_id", c.workerID.rawValue()}, {"status", "completed"},
                        {"title", c.title}, {"model", modelValue(c.model)},       {"output", c.output}};
            }
        },
        value_);
    return JSONValue(std::move(object)).canonicalString();
}

} // namespace morvane
