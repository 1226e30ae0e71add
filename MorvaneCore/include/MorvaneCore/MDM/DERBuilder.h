#pragma once

// Complete DER elements (identifier, length, contents) written octet by octet, for the
// structures that OpenSSL has no ready-made type for (the PKCS #12 container). A nested value is
// built inside out: the innermost elements first, then each finished element handed to its
// parent as a child. Only the definite, minimal length form is written, so every result is
// valid DER; the children of a constructed element are written in the order given, never sorted
// (a SET keeps its caller's order).
//
// No state: every call starts a fresh buffer, so any thread may call it at any time.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace morvane {

enum class DERTagClass : std::uint8_t { universal = 0, application = 1, contextSpecific = 2, privateUse = 3 };

// A tag class and number. Whether the element is primitive or constructed is the operation's,
// not the identifier's.
struct DERIdentifier {
    DERTagClass tagClass = DERTagClass::universal;
    std::uint32_t number = 0;

    static constexpr DERIdentifier universal(std::uint32_t n) { return {DERTagClass::universal, n}; }
    static constexpr DERIdentifier contextSpecific(std::uint32_t n) {
        return {DERTagClass::contextSpecific, n};
    }
    friend bool operator==(const DERIdentifier&, const DERIdentifier&) = default;
};

namespace DERBuilder {

using Bytes = std::vector<std::uint8_t>;

inline constexpr DERIdentifier integerTag = DERIdentifier::universal(2);
inline constexpr DERIdentifier octetStringTag = DERIdentifier::universal(4);
inline constexpr DERIdentifier nullTag = DERIdentifier::universal(5);
inline constexpr DERIdentifier objectIdentifierTag = DERIdentifier::universal(6);
inline constexpr DERIdentifier sequenceTag = DERIdentifier::universal(16);
inline constexpr DERIdentifier setTag = DERIdentifier::universal(17);
inline constexpr DERIdentifier bmpStringTag = DERIdentifier::universal(30);
inline constexpr DERIdentifier contextZeroTag = DERIdentifier::contextSpecific(0);

// The OCTET STRING holding exactly `octets`.
Bytes octetString(std::span<const std::uint8_t> octets);
// A primitive element: `body` is called once with the empty content buffer and appends the
// content octets to it.
Bytes primitive(DERIdentifier identifier, const std::function<void(Bytes&)>& body);
// A constructed element whose content is the children, each already a complete element,
// concatenated in the order given. No children gives a zero length (a SEQUENCE is 30 00).
Bytes constructed(DERIdentifier identifier, const std::vector<Bytes>& children);
// The OBJECT IDENTIFIER of a dotted decimal text ("1.2.840.113549.1.7.1"). Throws
// std::invalid_argument for a text that is not one (fewer than two arcs, a first arc above 2, a
// second above 39 under arcs 0 and 1, an empty or non-decimal arc, an arc beyond 64 bits).
Bytes objectIdentifier(std::string_view dotted);
// The INTEGER of `value` in minimal two's-complement form (3 is 02 01 03, 2048 is 02 02 08 00).
Bytes integer(std::int64_t value);
// The NULL element, 05 00.
Bytes null();

} // namespace DERBuilder

} // namespace morvane
