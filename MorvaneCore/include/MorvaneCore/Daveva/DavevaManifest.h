#pragma once

// One snapshot of a Daveva stream: which project and stream it belongs to, who made it and
// when, its place in the stream's chain, the git objects it captures and the sealed shards that
// carry its payload. Its bytes are canonical CBOR (one map keyed by the field names, sorted by
// encoded key, absent optionals left out, every other field written), sealed under the
// project's key; the sealed blob's identifier is the manifest ID that heads, chains and peers
// name. Equal content therefore has the same ID on every computer that holds the key.
//
// An immutable value; every operation is pure and may run on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

// The project a manifest belongs to, as every computer can recognise it.
struct DavevaProjectRef {
    std::string uuid; // upper-case 36-character text
    // The project's RepositoryIdentity (Git/RepositoryIdentity.h), in its normal form.
    std::optional<std::string> rootCommitSHA;
    std::optional<std::string> normalizedRemote;
    std::optional<std::string> cloneURL;
    bool localOnly = false;

    void didDecode(); // raises for a "uuid" that is no UUID
    friend bool operator==(const DavevaProjectRef&, const DavevaProjectRef&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaProjectRef, (), (uuid, rootCommitSHA, normalizedRemote, cloneURL, localOnly))

// One sealed piece of the payload.
struct DavevaShardRef {
    std::string id;              // the sealed blob's identifier
    std::uint64_t byteCount = 0; // the sealed blob's length: plaintext + 28
    friend bool operator==(const DavevaShardRef&, const DavevaShardRef&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaShardRef, (), (id, byteCount))

struct DavevaManifest {
    using ProjectRef = DavevaProjectRef;
    using ShardRef = DavevaShardRef;

    std::int64_t v = 1; // read, never checked: another version decodes when its fields do
    ProjectRef project;
    DavevaStreamKind stream = DavevaStreamKind::history;
    std::optional<std::string> sessionID; // absent for the project's own streams
    std::optional<std::string> branch;    // in the lock stream, the event's domain ref
    std::optional<std::string> baseSHA;
    std::string ownerDeviceID;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t snapshotSeq = 0;
    std::optional<std::string> parentManifest; // absent for a stream's first manifest
    std::optional<std::string> branchTipSHA;
    std::optional<std::string> wtCommitSHA;
    std::optional<std::string> worktreeTreeSHA;
    std::optional<std::string> idxCommitSHA;
    std::optional<std::string> indexTreeSHA;
    bool indexUnavailable = false;
    DavevaPayloadKind payloadKind = DavevaPayloadKind::gitPack;
    std::optional<std::uint64_t> segmentOffset;
    std::optional<std::string> backendSessionID;
    std::vector<ShardRef> shards;  // in payload order
    std::uint64_t createdAtMs = 0; // milliseconds since 1970-01-01 00:00 UTC
    // In a worktree snapshot: the sessions of the chat's transcript streams (the agent's and the
    // chat's own) that the computer making it held then, so that a restore can tell a stream
    // that has not reached it from one that was never made. Absent where none was held and from
    // computers that recorded none; decoders that do not know it pass it by.
    std::optional<std::vector<std::string>> transcriptStreams;

    // Raises only what the CBOR coder raises.
    std::vector<std::uint8_t> canonicalCBOR() const;
    // Raises CBORParseError for bytes that are not exactly one CBOR item, CodingError for a
    // missing required key or a value of the wrong type. Unknown keys are ignored.
    static DavevaManifest decode(std::span<const std::uint8_t> canonical);

    // The canonical bytes sealed: `id` is the manifest ID, `ciphertext` the blob to store or send.
    DavevaCrypto::Sealed sealed(const DavevaCrypto& crypto) const;
    // Raises DavevaCryptoError for a damaged blob or another key, before anything is decoded,
    // then what `decode` raises.
    static DavevaManifest open(std::span<const std::uint8_t> blob, const DavevaCrypto& crypto);

    // The head that makes this manifest, stored under `manifestID`, the newest of its stream.
    DavevaHead head(std::string manifestID) const;

    friend bool operator==(const DavevaManifest&, const DavevaManifest&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaManifest, (),
                      (v, project, stream, sessionID, branch, baseSHA, ownerDeviceID, ownerGeneration,
                       snapshotSeq, parentManifest, branchTipSHA, wtCommitSHA, worktreeTreeSHA, idxCommitSHA,
                       indexTreeSHA, indexUnavailable, payloadKind, segmentOffset, backendSessionID, shards,
                       createdAtMs, transcriptStreams))

// The chat's own transcript (its header and its events) travels as a transcript stream of its
// own beside the agent's: of the same kind, so that a computer that knows only the agent's carries
// and keeps it as any other, under the chat's id followed by this suffix.
inline constexpr std::string_view davevaChatTranscriptSuffix = "/chat";
std::string davevaChatTranscriptStream(const std::string& sessionID);
// The chat a stream's session stands for: the chat itself, or the chat whose own transcript the
// stream holds.
std::string davevaStreamChat(const std::string& streamSessionID);

} // namespace morvane
