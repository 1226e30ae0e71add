#include "MorvaneCore/Records/OrchestraWorkerEvent.h"

#include <type_traits>

namespace morvane {

JSONValue OrchestraWorkerEvent::jsonValue() const {
    return std::visit(
        [](const auto& c) -> JSONValue {
            using T = std::decay_t<decltype(c)>;
            JSONObject object{{"worker_id", c.workerID.rawValue()}, {"task", c.task}};
            if constexpr (std::is_same_v<T, Question>) {
                object.set("kind", "question");
                object.set("question", c.question);
            } else if constexpr (std::is_same_v<T, Completed>) {
                object.set("kind", "completed");
                object.set("model", c.model ? JSONValue(*c.model) : JSONValue(nullptr));
                object.set("output", c.output);
            } else {
                object.set("kind", "failed");
                object.set("message", c.message);
            }
            return object;
        },
        value_);
}

} // namespace morvane
