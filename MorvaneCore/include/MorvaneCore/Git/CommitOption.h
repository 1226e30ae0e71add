#pragma once

#include <string>
#include <utility>
#include <variant>

namespace morvane {

// How finalising a worktree treats its uncommitted work.
class CommitOption {
public:
    // Stage everything and commit it with this message, if anything is staged.
    struct Auto {
        std::string message;
        friend bool operator==(const Auto&, const Auto&) = default;
    };
    // The user commits: finalising only checks that nothing is left uncommitted.
    struct Manual {
        friend bool operator==(const Manual&, const Manual&) = default;
    };
    // Leave the worktree untouched.
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };

    using Case = std::variant<Auto, Manual, None>;

    CommitOption(Case value) : value_(std::move(value)) {}

    static CommitOption autoCommit(std::string message) { return CommitOption(Auto{std::move(message)}); }
    static CommitOption manual() { return CommitOption(Manual{}); }
    static CommitOption none() { return CommitOption(None{}); }

    const Case& value() const { return value_; }
    // The payload when the option is of case T, else null.
    template <class T> const T* as() const { return std::get_if<T>(&value_); }

    friend bool operator==(const CommitOption&, const CommitOption&) = default;

private:
    Case value_;
};

} // namespace morvane
