/*
 * Turns a raw peer kind into a name to show, merges two sets of peer addresses field by field, and
 * hashes such a set.
 */
#include "MorvaneProtocol/PeerKind.h"

#include <functional>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

bool isPeerKindWordBreak(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string peerKindCapitalisedWord(std::string_view word) {
    // first.size() counts bytes, so a first character of several bytes is split off whole before
    // the rest is lowercased.
    const std::string first = text::prefixCharacters(word, 1);
    return text::uppercased(first) + text::lowercased(word.substr(first.size()));
}

} // namespace

std::string PeerKind::displayName() const {
    const std::string& raw = rawValue();
    if (raw == "mac") return "Computer";
    if (raw == "iphone") return "iPhone";
    if (raw == "cloud") return "Cloud";
    if (raw.empty()) return "Device";
    std::string out;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = start;
        while (end < raw.size() && !isPeerKindWordBreak(raw[end]))
            ++end;
        // The whitespace after a word is copied as it stands, so "home  SERVER" becomes "Home
        // Server" with both spaces kept.
        out += peerKindCapitalisedWord(std::string_view(raw).substr(start, end - start));
        while (end < raw.size() && isPeerKindWordBreak(raw[end]))
            out += raw[end++];
        start = end;
    }
    return out;
}

PeerAddresses PeerAddresses::merged(const PeerAddresses& newer) const {
    // A field that is absent in newer keeps its present value, so a merge can replace an address
    // but cannot clear one.
    return PeerAddresses{newer.lanHint ? newer.lanHint : lanHint, newer.tailnet ? newer.tailnet : tailnet,
                         newer.relayRoomID ? newer.relayRoomID : relayRoomID,
                         newer.updatedAt ? newer.updatedAt : updatedAt};
}

} // namespace morvane

std::size_t std::hash<morvane::PeerAddresses>::operator()(const morvane::PeerAddresses& a) const noexcept {
    std::size_t h = 0;
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    // An absent field still mixes in a constant, so the same text held in another field enters the
    // hash at a different step.
    for (const auto* hint : {&a.lanHint, &a.tailnet, &a.relayRoomID})
        mix(*hint ? std::hash<std::string>{}(**hint) : 0x51ed27u);
    mix(a.updatedAt ? std::hash<double>{}(a.updatedAt->secondsSinceReferenceDate()) : 0x2545f4u);
    return h;
}
