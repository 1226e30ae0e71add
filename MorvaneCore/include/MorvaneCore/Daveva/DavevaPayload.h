#pragma once

// A snapshot's payload (a git pack, a transcript segment, a lock event) cut into pieces of at
// most 2 MiB, each sealed on its own under the project's key and filed in the project's content
// store, and joined back from a manifest's shard list. Identical pieces of different snapshots
// share one stored blob. Sealing and opening run on the caller's executor; every file operation
// is the store's, on its own executor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"

namespace morvane {

// What sharding and assembling use of the content store. `projectUUID` is the upper-case text
// of the project; `id` is always a well-formed blob identifier (64 lowercase hexadecimal digits)
// when these are called.
class DavevaShardStorage {
public:
    virtual ~DavevaShardStorage() = default;

    // Files a sealed shard under `id` in the project's objects, unless a file of that name is
    // there already. Raises when the blob's identifier is not `id` or the write fails.
    virtual boost::asio::awaitable<void> putShard(std::string projectUUID, std::vector<std::uint8_t> blob,
                                                  std::string id) = 0;
    // The bytes of the project's shard file named `id`, or nothing when it is missing or cannot
    // be read.
    virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    readShard(std::string projectUUID, std::string id) = 0;
    // Moves the project's shard file named `id` out of the way, into the objects' quarantine.
    virtual boost::asio::awaitable<void> quarantineShard(std::string projectUUID, std::string id) = 0;
};

struct DavevaPayload {
    // Plaintext per shard: every shard but the last holds exactly this much.
    static constexpr std::size_t shardSize = 2 * 1024 * 1024;

    // The payload sealed piece by piece, one after another, each filed through `store`; the
    // list is in payload order (a repeated piece appears once per occurrence, stored once). An
    // empty payload stores nothing and gives an empty list. Raises what sealing or the store's
    // write raises, at the first failing piece; pieces already filed stay in the store.
    // `payload`, `crypto` and `store` must outlive the call.
    static boost::asio::awaitable<std::vector<DavevaManifest::ShardRef>>
    shard(std::span<const std::uint8_t> payload, std::string projectUUID, const DavevaCrypto& crypto,
          DavevaShardStorage& store);

    // The shards read, checked against their names, opened and joined in list order. Raises
    // DavevaRestoreError::MissingShard with the shard's id when it is not a blob identifier,
    // missing, unreadable, or its bytes do not match its name (then after the file has gone into
    // quarantine); DavevaCryptoError when a blob does not open under the key. No partial payload
    // is returned. `crypto` and `store` must outlive the call.
    static boost::asio::awaitable<std::vector<std::uint8_t>>
    assemble(std::vector<DavevaManifest::ShardRef> shards, std::string projectUUID,
             const DavevaCrypto& crypto, DavevaShardStorage& store);

    // Exactly 64 lowercase hexadecimal digits, the only form a blob identifier takes.
    static bool isBlobID(std::string_view text);
};

} // namespace morvane
