#pragma once

// The records that travel as cast payloads. Each names the type identifier its casts carry; a
// cast's payload is read by that identifier, never by its channel, and a payload that does not
// read is skipped by its reader rather than reported.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

template <class T>
concept CastPayload = requires {
    { T::typeID } -> std::convertible_to<std::string_view>;
};

// The record's CBOR form, or nothing when it cannot be encoded.
template <CastPayload T> std::optional<std::vector<std::uint8_t>> encodedCastPayload(const T& record) {
    try {
        return CBOREncoder().encode(record);
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

// The record a cast carries: nothing unless its type identifier is exactly T's and its payload
// is exactly one CBOR item that reads as T. Whether the cast is a deletion does not matter.
template <CastPayload T> std::optional<T> decodeCastPayload(const WireCast& cast) {
    if (cast.typeID != T::typeID) return std::nullopt;
    try {
        return CBORDecoder().decode<T>(cast.payload);
    } catch (const CBORParseError&) {
        return std::nullopt;
    } catch (const CodingError&) {
        return std::nullopt;
    }
}

} // namespace morvane
