#pragma once

// The two STUN messages the direct paths need (RFC 5389): a Binding request without attributes
// and the mapped address in a Binding success response. Responses are told apart only by their
// transaction identifier; no MESSAGE-INTEGRITY or FINGERPRINT is sent or checked.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "MorvaneCore/Transport/UDPSocket.h"

namespace morvane {

struct StunMessage {
    StunMessage() = delete;

    static constexpr std::uint32_t magicCookie = 0x2112A442;
    static constexpr std::size_t headerLength = 20;

    // A fixed size, so a transaction identifier of another length cannot be made.
    using TransactionID = std::array<std::uint8_t, 12>;

    // 12 bytes from the system's secure random source.
    static TransactionID makeTransactionID();

    // Type 0x0001, length 0, the cookie, the identifier: 20 bytes.
    static std::array<std::uint8_t, headerLength> bindingRequest(const TransactionID& transactionID);

    // The address a Binding success response to `transactionID` carries: its first
    // XOR-MAPPED-ADDRESS that decodes, wherever it stands, else its first MAPPED-ADDRESS that
    // decodes, else nothing. Anything else (another type, cookie or transaction, a length past
    // the datagram) is nothing; an attribute running past the message ends the walk.
    static std::optional<UDPEndpoint> parseMappedAddress(std::span<const std::uint8_t> datagram,
                                                         const TransactionID& transactionID);
};

} // namespace morvane
