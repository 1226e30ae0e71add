#pragma once

#include <string>
#include <utility>
#include <variant>

namespace morvane {

// The answer to a supervisor's reply request.
class OrchestraReplyResult {
public:
    // The reply could not be delivered to that worker; the message says why.
    struct Unknown {
        std::string message;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct Ok {
        friend bool operator==(const Ok&, const Ok&) = default;
    };

    using Case = std::variant<Unknown, Ok>;

    OrchestraReplyResult(Case value) : value_(std::move(value)) {}

    static OrchestraReplyResult unknown(std::string message) {
        return OrchestraReplyResult(Unknown{std::move(message)});
    }
    static OrchestraReplyResult ok() { return OrchestraReplyResult(Ok{}); }

    const Case& value() const { return value_; }
    // The payload when the result is of case T, else null.
    template <class T> const T* as() const { return std::get_if<T>(&value_); }

    // Compact JSON with sorted keys: "ok", and the message when the reply was not delivered.
    std::string wireJSON() const;

    friend bool operator==(const OrchestraReplyResult&, const OrchestraReplyResult&) = default;

private:
    Case value_;
};

} // namespace morvane
