#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

namespace DavevaFormat {
// The format of the replication and lock messages this side writes; a peer serves requests
// up to its own version.
inline constexpr std::int64_t version = 1;
// Shard blobs sent for one fetch before the sender waits for acknowledgements.
inline constexpr std::int64_t shardAckWindow = 4;
} // namespace DavevaFormat

// What one replicated history stream of a project records.
MORVANE_ENUM(DavevaStreamKind, worktreeSnapshot, history, nativeTranscript, lock)

// What the payload shards of one sealed snapshot hold.
MORVANE_ENUM(DavevaPayloadKind, gitPack, jsonlSegment, lockEvent)

// The key of one replicated history stream.
struct DavevaStreamKey {
    std::string projectUUID; // upper-case 36-character text
    DavevaStreamKind stream = DavevaStreamKind::history;
    std::optional<std::string> sessionID; // absent for the project's own streams

    void didDecode(); // raises for a "projectUUID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(DavevaStreamKey, (), (projectUUID, stream, sessionID))

// The current head of one stream; passed on unchanged, for example as a condition of a lock
// release: the released paths are granted again only once this head is present.
struct DavevaHead {
    DavevaStreamKey key;
    std::string manifestID;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t snapshotSeq = 0;
    bool keyMissing = false; // heads written before the flag existed read false

    // Of two heads of one key: a greater owner generation, or the same one and a greater
    // snapshot sequence number. Neither of two equal positions is newer, except on a project's
    // lock stream, which more than one computer writes: there the greater manifest ID wins, so
    // that two take-overs at once, or two ledgers started apart, end at one head everywhere
    // instead of each computer keeping its own.
    bool isNewer(const DavevaHead& other) const {
        if (ownerGeneration != other.ownerGeneration) return ownerGeneration > other.ownerGeneration;
        if (snapshotSeq != other.snapshotSeq) return snapshotSeq > other.snapshotSeq;
        return key.stream == DavevaStreamKind::lock && manifestID > other.manifestID;
    }

    static constexpr FieldRule fieldRule(std::string_view field) {
        return field == "keyMissing" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(DavevaHead, (), (key, manifestID, ownerGeneration, snapshotSeq, keyMissing))

} // namespace morvane

// Keys serve as map keys and heads are kept in sets: both hash the fields they compare.
template <> struct std::hash<morvane::DavevaStreamKey> {
    std::size_t operator()(const morvane::DavevaStreamKey& key) const noexcept;
};
template <> struct std::hash<morvane::DavevaHead> {
    std::size_t operator()(const morvane::DavevaHead& head) const noexcept;
};

namespace morvane {

// Reads a UUID text into the upper-case form every side compares by, raising a coding error at
// `field` for any other text.
std::string decodedUUIDText(const std::string& text, std::string_view field);

} // namespace morvane
