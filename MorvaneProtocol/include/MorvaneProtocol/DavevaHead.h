#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// What one replicated history stream of a project records.
MORVANE_ENUM(DavevaStreamKind, worktreeSnapshot, history, nativeTranscript, lock)

// The key of one replicated history stream.
struct DavevaStreamKey {
    std::string projectUUID; // upper-case 36-character text
    DavevaStreamKind stream = DavevaStreamKind::history;
    std::optional<std::string> sessionID;
};
BOOST_DESCRIBE_STRUCT(DavevaStreamKey, (), (projectUUID, stream, sessionID))

// The current head of one stream; passed on unchanged, for example as a condition of a lock
// release: the released paths are granted again only once this head is present.
struct DavevaHead {
    DavevaStreamKey key;
    std::string manifestID;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t snapshotSeq = 0;
    bool keyMissing = false;
};
BOOST_DESCRIBE_STRUCT(DavevaHead, (), (key, manifestID, ownerGeneration, snapshotSeq, keyMissing))

} // namespace morvane
