#pragma once

// The messages by which one Mac learns which replicated-history heads another holds and copies
// the sealed blobs it lacks: manifests in batches of 64, shards in batches of 256 with at most
// `DavevaFormat::shardAckWindow` unacknowledged. Every request carries a fresh `requestID`,
// which every answer echoes; projects are compared as upper-case UUID text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// A request for the heads of one project, or of every project the host stores.
struct DavevaHeadsFetch {
    std::string requestID;
    std::optional<std::string> projectUUID;
    std::int64_t formatVersion = DavevaFormat::version;

    void didDecode(); // raises for a "projectUUID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(DavevaHeadsFetch, (), (requestID, projectUUID, formatVersion))

struct DavevaHeadsReply {
    std::string requestID;
    std::vector<DavevaHead> heads; // in no particular order
};
BOOST_DESCRIBE_STRUCT(DavevaHeadsReply, (), (requestID, heads))

// A request for manifests or for shards; the envelope case says which.
struct DavevaBlobsFetch {
    static constexpr std::int64_t maxManifestIDs = 64;
    static constexpr std::int64_t maxShardIDs = 256;

    std::string requestID;
    std::string projectUUID;
    std::vector<std::string> ids; // answered in this order
    std::int64_t formatVersion = DavevaFormat::version;

    // A blob id names a stored file on the host: only exactly 64 lower-case hexadecimal
    // characters are ever used to look one up; any other text is answered as not held.
    static bool isWellFormedID(std::string_view id);

    void didDecode(); // raises for a "projectUUID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(DavevaBlobsFetch, (), (requestID, projectUUID, ids, formatVersion))

// One sealed blob exactly as stored: nonce, ciphertext and tag.
struct DavevaBlobData {
    std::string requestID;
    std::string projectUUID;
    std::string id;
    std::vector<std::uint8_t> blob;

    void didDecode(); // raises for a "projectUUID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(DavevaBlobData, (), (requestID, projectUUID, id, blob))

// A refusal of one id, or, without `id`, of the whole request.
struct DavevaBlobUnavailable {
    // `internalError` is accepted like any refusal; this host reports its own failures as
    // `notHeld`. `unsupportedFormat` always refuses the whole request.
    MORVANE_NESTED_ENUM(Reason, notHeld, internalError, unsupportedFormat)

    std::string requestID;
    std::optional<std::string> id;
    Reason reason = Reason::notHeld;
};
BOOST_DESCRIBE_STRUCT(DavevaBlobUnavailable, (), (requestID, id, reason))

// Shard blobs received for one shard fetch; this side sends one id per acknowledgement.
struct DavevaShardAck {
    std::string requestID;
    std::vector<std::string> ids;
};
BOOST_DESCRIBE_STRUCT(DavevaShardAck, (), (requestID, ids))

} // namespace morvane
