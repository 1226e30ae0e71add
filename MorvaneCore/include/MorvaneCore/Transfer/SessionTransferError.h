#pragma once

// Why a move of a chat to another computer failed, as the sending side raises it. It carries no
// sentence of its own beyond its payloads: the store words it for the user.

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class SessionTransferError final : public std::exception {
public:
    // The receiver refused the offer. `reason` is the reject's code as the receiver sent it,
    // kept as text: a code this computer does not know is still shown through `message`.
    struct Rejected {
        std::string reason;
        std::string message;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    // The link ended or there was none; `message` says why in words.
    struct Disconnected {
        std::string message;
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    // Another unfinished transfer of the same chat is recorded.
    struct AlreadyTransferring {
        SessionID sessionID;
        friend bool operator==(const AlreadyTransferring&, const AlreadyTransferring&) = default;
    };
    // A reply that does not fit the current step of the exchange.
    struct UnexpectedReply {
        friend bool operator==(const UnexpectedReply&, const UnexpectedReply&) = default;
    };
    // The commit went out and the chat here is already marked moved, but the receiver's
    // confirmation never arrived.
    struct CommittedButUnconfirmed {
        friend bool operator==(const CommittedButUnconfirmed&, const CommittedButUnconfirmed&) = default;
    };
    using Case =
        std::variant<Rejected, Disconnected, AlreadyTransferring, UnexpectedReply, CommittedButUnconfirmed>;

    explicit SessionTransferError(Case which) : case_(std::move(which)) {}

    const Case& which() const { return case_; }
    // The case's name, for logs; the user sees the store's sentence instead.
    const char* what() const noexcept override;

    friend bool operator==(const SessionTransferError& a, const SessionTransferError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

inline const char* SessionTransferError::what() const noexcept {
    static constexpr const char* names[] = {"rejected", "disconnected", "alreadyTransferring",
                                            "unexpectedReply", "committedButUnconfirmed"};
    return names[case_.index()];
}

// Whether a move failed only in that its confirmation never came: the commit went out, and the
// transfer recovery finishes the move, so the caller does not treat it as a failed move.
inline bool isCommittedButUnconfirmed(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const SessionTransferError& error) {
        return std::holds_alternative<SessionTransferError::CommittedButUnconfirmed>(error.which());
    } catch (...) {
        return false;
    }
}

} // namespace morvane
