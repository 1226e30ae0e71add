#pragma once

// Why a snapshot's payload could not be brought back. Carries no sentence for the user.
// Only the case that assembling a payload raises exists yet; restore adds its own.

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace morvane {

class DavevaRestoreError final : public std::exception {
public:
    // A shard of the payload is not in this computer's store, cannot be read, or its bytes do
    // not match its name (the damaged file is then in quarantine). `id` is the shard's name as
    // the manifest gives it.
    struct MissingShard {
        std::string id;
        friend bool operator==(const MissingShard&, const MissingShard&) = default;
    };
    using Case = std::variant<MissingShard>;

    explicit DavevaRestoreError(Case which) : case_(std::move(which)) {}

    const Case& which() const { return case_; }
    // The case's name, for logs.
    const char* what() const noexcept override { return "missingShard"; }

    friend bool operator==(const DavevaRestoreError& a, const DavevaRestoreError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

} // namespace morvane
