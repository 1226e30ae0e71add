#pragma once

// Why the content store, or a Daveva component working with it, refused an operation. Carries
// no sentence for the user.

#include <exception>
#include <string>
#include <variant>

#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

class DavevaStoreError final : public std::exception {
public:
    // A blob's identifier is not the one it was offered under; `actual` is the computed one.
    struct IdMismatch {
        std::string expected;
        std::string actual;
        friend bool operator==(const IdMismatch&, const IdMismatch&) = default;
    };
    // This computer holds no key of the project (upper-case UUID text).
    struct KeyMissing {
        std::string projectUUID;
        friend bool operator==(const KeyMissing&, const KeyMissing&) = default;
    };
    // A head that is not newer than the stored one of its stream.
    struct StaleHead {
        DavevaHead current;
        DavevaHead attempted;
    };
    // The rename that ends an atomic write failed; the system's text of its error.
    struct IO {
        std::string message;
        friend bool operator==(const IO&, const IO&) = default;
    };
    // A head that does not name a stored manifest of its own stream at its own place: no such
    // manifest here, or one of another stream, generation or sequence. Heads arrive from other
    // computers, and one that overstated its place would shut out every later head.
    struct UnverifiedHead {
        DavevaHead attempted;
    };
    using Case = std::variant<IdMismatch, KeyMissing, StaleHead, IO, UnverifiedHead>;

    explicit DavevaStoreError(Case which) : case_(std::move(which)) {}

    const Case& which() const { return case_; }
    // The case's name, for logs.
    const char* what() const noexcept override;

private:
    Case case_;
};

} // namespace morvane
