#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The answer to a supervisor's spawn request, returned to its agent as the tool's result text.
class OrchestraSubagentResult {
public:
    // No worker was spawned; the message says why.
    struct Denied {
        std::string message;
        friend bool operator==(const Denied&, const Denied&) = default;
    };
    // The worker session was created and is running.
    struct Spawned {
        SessionID workerID;
        std::string title;
        std::optional<std::string> model;
        friend bool operator==(const Spawned&, const Spawned&) = default;
    };
    // The worker was spawned and has already finished (the blocking spawner waits for this).
    struct Completed {
        SessionID workerID;
        std::string title;
        std::optional<std::string> model;
        std::string output;
        friend bool operator==(const Completed&, const Completed&) = default;
    };

    using Case = std::variant<Denied, Spawned, Completed>;

    OrchestraSubagentResult(Case value) : value_(std::move(value)) {}

    static OrchestraSubagentResult denied(std::string message) {
        return OrchestraSubagentResult(Denied{std::move(message)});
    }
    static OrchestraSubagentResult spawned(SessionID workerID, std::string title,
                                           std::optional<std::string> model) {
        return OrchestraSubagentResult(Spawned{std::move(workerID), std::move(title), std::move(model)});
    }
    static OrchestraSubagentResult completed(SessionID workerID, std::string title,
                                             std::optional<std::string> model, std::string output) {
        return OrchestraSubagentResult(
            Completed{std::move(workerID), std::move(title), std::move(model), std::move(output)});
    }

    const Case& value() const { return value_; }
    // The payload when the result is of case T, else null.
    template <class T> const T* as() const { return std::get_if<T>(&value_); }

    // Compact JSON with sorted keys. A denial carries no "ok" key; a missing model is null.
    std::string wireJSON() const;

    friend bool operator==(const OrchestraSubagentResult&, const OrchestraSubagentResult&) = default;

private:
    Case value_;
};

} // namespace morvane
