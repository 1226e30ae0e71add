#pragma once

#include <string>
#include <utility>
#include <variant>

namespace morvane {

// The answer to a worker's question for its supervisor.
class OrchestraAskSupervisorResult {
public:
    // The supervisor's reply.
    struct Answered {
        std::string answer;
        friend bool operator==(const Answered&, const Answered&) = default;
    };
    // No supervisor can answer; the message tells the worker how to go on.
    struct Unavailable {
        std::string message;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };

    using Case = std::variant<Answered, Unavailable>;

    OrchestraAskSupervisorResult(Case value) : value_(std::move(value)) {}

    static OrchestraAskSupervisorResult answered(std::string answer) {
        return OrchestraAskSupervisorResult(Answered{std::move(answer)});
    }
    static OrchestraAskSupervisorResult unavailable(std::string message) {
        return OrchestraAskSupervisorResult(Unavailable{std::move(message)});
    }

    const Case& value() const { return value_; }
    // The payload when the result is of case T, else null.
    template <class T> const T* as() const { return std::get_if<T>(&value_); }

    // Compact JSON with sorted keys. The unavailable case puts its message under "answer", so
    // the worker reads its instructions where it looks for the reply.
    std::string wireJSON() const;

    friend bool operator==(const OrchestraAskSupervisorResult&,
                           const OrchestraAskSupervisorResult&) = default;

private:
    Case value_;
};

} // namespace morvane
