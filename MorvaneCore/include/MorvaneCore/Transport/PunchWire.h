#pragma once

// The datagram two devices fire at each other's candidate addresses to open a direct UDP path:
// exactly 22 bytes, the magic "ZOTP1", a kind byte and a 16-byte token. Each side of an attempt
// draws its own token and sends it to the peer in its offer; a datagram always carries the token
// of the side that is to receive it, so a side sends the peer's token and accepts only its own.
// The same two tokens later authenticate the reliable-UDP packets of the path.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "MorvaneProtocol/DirectPunchOffer.h"

namespace morvane {

// A punch token. Its length is part of the type, so a peer's token of another length is refused
// where it is read from the offer (PunchWire::token), never when a datagram is first encoded.
using PunchToken = std::array<std::uint8_t, 16>;

namespace PunchWire {

inline constexpr std::array<std::uint8_t, 5> magic{'Z', 'O', 'T', 'P', '1'};
inline constexpr std::size_t tokenLength = 16;
inline constexpr std::size_t datagramLength = 22;

enum class Kind : std::uint8_t { punch = 1, ack = 2 };

struct Decoded {
    Kind kind;
    PunchToken token;
    friend bool operator==(const Decoded&, const Decoded&) = default;
};

// 16 bytes from the system's secure random generator; throws std::runtime_error if it fails.
PunchToken makeToken();

// The token carried in an offer, or nothing when it is not exactly 16 bytes.
std::optional<PunchToken> token(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, datagramLength> encode(Kind kind, const PunchToken& token);

// Nothing unless `bytes` is exactly one punch datagram of a known kind.
std::optional<Decoded> decode(std::span<const std::uint8_t> bytes);

} // namespace PunchWire

// Punching is given up on only when both sides are behind symmetric NATs; with one side whose
// mapping is stable (or unknown) the other's punches can still land.
bool punchWorthAttempting(NATClass local, NATClass remote);

} // namespace morvane
