#include "MorvaneCore/MDM/DERBuilder.h"

#include <charconv>
#include <stdexcept>
#include <string>

namespace morvane::DERBuilder {

namespace {

constexpr std::uint8_t constructedBit = 0x20;

// Base 128, most significant group first, bit 0x80 on every octet but the last (X.690 8.1.2.4
// and 8.19).
void appendBase128(Bytes& out, std::uint64_t value) {
    std::uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

void appendIdentifier(Bytes& out, DERIdentifier identifier, bool constructed) {
    std::uint8_t first = static_cast<std::uint8_t>(static_cast<std::uint8_t>(identifier.tagClass) << 6);
    if (constructed) first |= constructedBit;
    if (identifier.number <= 30) {
        out.push_back(first | static_cast<std::uint8_t>(identifier.number));
        return;
    }
    out.push_back(first | 0x1F);
    appendBase128(out, identifier.number);
}

// Writes the identifier and a one-octet length placeholder; `finish` then puts the real length
// in, moving the contents once when the long form needs more octets.
std::size_t begin(Bytes& out, DERIdentifier identifier, bool constructed) {
    out.reserve(1024);
    appendIdentifier(out, identifier, constructed);
    out.push_back(0x00);
    return out.size() - 1;
}

void finish(Bytes& out, std::size_t placeholder) {
    const std::uint64_t length = out.size() - placeholder - 1;
    if (length <= 127) {
        out[placeholder] = static_cast<std::uint8_t>(length);
        return;
    }
    std::size_t n = 0;
    for (std::uint64_t rest = length; rest != 0; rest >>= 8)
        ++n;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(placeholder) + 1, n, 0x00);
    out[placeholder] = static_cast<std::uint8_t>(0x80 + n);
    for (std::size_t i = 0; i < n; ++i)
        out[placeholder + n - i] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::uint64_t parseArc(std::string_view text, std::string_view dotted) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("not an object identifier: " + std::string(dotted));
    return value;
}

} // namespace

Bytes primitive(DERIdentifier identifier, const std::function<void(Bytes&)>& body) {
    Bytes out;
    const std::size_t placeholder = begin(out, identifier, false);
    Bytes content;
    body(content);
    out.insert(out.end(), content.begin(), content.end());
    finish(out, placeholder);
    return out;
}

Bytes octetString(std::span<const std::uint8_t> octets) {
    return primitive(octetStringTag, [&](Bytes& content) { content.assign(octets.begin(), octets.end()); });
}

Bytes constructed(DERIdentifier identifier, const std::vector<Bytes>& children) {
    Bytes out;
    const std::size_t placeholder = begin(out, identifier, true);
    for (const Bytes& child : children)
        out.insert(out.end(), child.begin(), child.end());
    finish(out, placeholder);
    return out;
}

Bytes objectIdentifier(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    for (std::size_t start = 0;;) {
        const std::size_t dot = dotted.find('.', start);
        arcs.push_back(
            parseArc(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start), dotted));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > UINT64_MAX - 80)
        throw std::invalid_argument("not an object identifier: " + std::string(dotted));
    Bytes out;
    const std::size_t placeholder = begin(out, objectIdentifierTag, false);
    appendBase128(out, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i)
        appendBase128(out, arcs[i]);
    finish(out, placeholder);
    return out;
}

Bytes integer(std::int64_t value) {
    return primitive(integerTag, [&](Bytes& content) {
        // Drop a leading octet while it only repeats the sign of the one after it.
        int first = 0;
        while (first < 7) {
            const auto octet =
                static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * (7 - first)));
            const auto nextHigh =
                static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * (6 - first))) & 0x80;
            if (!((octet == 0x00 && nextHigh == 0) || (octet == 0xFF && nextHigh != 0))) break;
            ++first;
        }
        for (int i = first; i < 8; ++i)
            content.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * (7 - i))));
    });
}

Bytes null() {
    return primitive(nullTag, [](Bytes&) {});
}

} // namespace morvane::DERBuilder
