#pragma once

// The content store of Daveva on this computer. Per project it files every sealed blob (payload
// shards and manifests) under its identifier, and keeps the table of stream heads:
//
//   <root>/<UUID>/objects/<xx>/<id>       a shard, the sealed bytes as sealed
//   <root>/<UUID>/manifests/<xx>/<id>     a manifest's sealed canonical CBOR
//   <root>/<UUID>/heads.json              the project's heads (sorted keys, compact)
//   <root>/<UUID>/{objects,manifests}/quarantine/<id>   blobs that failed their check
//
// <UUID> is the project's upper-case UUID, <id> a blob identifier and <xx> its first two
// characters. Identifiers arrive from other computers, so a text that is not a blob identifier
// names no file: it reads as absent and is never written. Every blob is checked against its name
// on every write and read; a file that no longer matches is moved into quarantine so that a
// later fetch can file it again. Every write is a complete temporary file, synced, renamed onto
// its name. Heads only move forward, and only to a manifest stored here.
//
// An actor: every operation runs on its strand, one after another, its file work synchronous.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaRetention.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

class DavevaShardStore final : public DavevaShardStorage {
public:
    enum class BlobKind { manifest, shard };
    using Bytes = std::vector<std::uint8_t>;
    using HeadsTable = std::unordered_map<DavevaStreamKey, DavevaHead>;

    // `executor` is a blocking pool's; the strand is made from it. `keyProvider` opens
    // manifests; without one every stored manifest is of a project whose key is missing.
    // Touches no file.
    DavevaShardStore(boost::asio::any_io_executor executor, std::filesystem::path root,
                     DavevaKeyProvider keyProvider = {});

    const std::filesystem::path& root() const { return root_; }

    // The file of a blob. `projectUUID` and `id` must already be checked (a UUID text, a blob
    // identifier): they become path components as given, the UUID in upper case.
    std::filesystem::path blobPath(BlobKind kind, std::string_view projectUUID, std::string_view id) const;

    // Files a sealed blob under `id` unless something of that name is there already (its content
    // is not compared). Raises DavevaStoreError::IdMismatch, writing nothing, when the blob's
    // identifier is not `id`; DavevaStoreError::IO when the final rename fails; the file
    // system's error when the folder or the temporary file cannot be written;
    // std::invalid_argument for a project that is no UUID.
    boost::asio::awaitable<void> putShard(std::string projectUUID, Bytes blob, std::string id) override;
    boost::asio::awaitable<void> putManifest(std::string projectUUID, Bytes blob, std::string id);

    // The blob's bytes when its file can be read and they hash to `id`. Bytes that hash to
    // anything else are damaged: the file moves into the quarantine of its folder (replacing one
    // of the same name; failures ignored) and nothing is answered.
    boost::asio::awaitable<std::optional<Bytes>> verifiedBlob(BlobKind kind, std::string projectUUID,
                                                              std::string id);
    boost::asio::awaitable<std::optional<Bytes>> shard(std::string projectUUID, std::string id);
    boost::asio::awaitable<std::optional<Bytes>> manifestBlob(std::string projectUUID, std::string id);
    // True when anything lies at the shard's path; its content is not checked.
    boost::asio::awaitable<bool> hasShard(std::string projectUUID, std::string id);
    // The stored manifest opened and decoded; nothing when it is not stored (no key is asked
    // for then). Raises DavevaStoreError::KeyMissing without the project's key, and what
    // opening or decoding raises (the file stays).
    boost::asio::awaitable<std::optional<DavevaManifest>> manifest(std::string projectUUID, std::string id);
    // The manifest's shard identifiers, in its order, that have no file here.
    boost::asio::awaitable<std::vector<std::string>> missingShards(DavevaManifest manifest);

    // The shard file's bytes unchecked (the caller checks them); nothing when missing.
    boost::asio::awaitable<std::optional<Bytes>> readShard(std::string projectUUID, std::string id) override;
    boost::asio::awaitable<void> quarantineShard(std::string projectUUID, std::string id) override;

    // The project's heads: heads.json as read once per process, then what this store recorded.
    boost::asio::awaitable<HeadsTable> heads(std::string projectUUID);
    // Makes `head` its stream's head and rewrites heads.json; answers the head recorded. The
    // head must name a manifest stored here that opens and decodes to the same stream,
    // generation and sequence (else DavevaStoreError::UnverifiedHead; KeyMissing without the
    // key), and be newer than the stored one (else StaleHead, nothing changed). When heads.json
    // cannot be written its error passes on and the stored head stays the one before.
    boost::asio::awaitable<DavevaHead> advanceHead(DavevaHead head);
    // The same, and only while the stored head is still `expected` (none: the stream has no
    // head yet): a writer that chained `head` onto `expected` never replaces another writer's
    // head of the same position, however the two compare (StaleHead).
    boost::asio::awaitable<DavevaHead> advanceHeadFrom(std::optional<DavevaHead> expected, DavevaHead head);

    // Deletes the project's blob files that nothing kept needs and that were last modified
    // more than `policy.sweepMinAge` seconds ago. Kept: the newest manifests of each worktree
    // chain (`policy.snapshotManifestsPerChain` of its newest generation, and every older
    // generation), every manifest of the other streams (but, once `policy.heldElsewhere` allows,
    // none older than the compaction their head descends from), every manifest a head names, every
    // manifest a kept one descends from (a snapshot's pack leaves out what its parent's holds,
    // and restore and a peer's chain walk both reach the chain's root), and every shard of a kept
    // manifest. Chains of dropped sessions keep only their heads' manifests and those shards; an
    // unretained project keeps nothing. Without the project's key, unless unretained, nothing is
    // read or deleted. Only regular files inside the two-character folders are candidates:
    // quarantine, temporary files, stray files and links stay. Heads are left as they are. One
    // operation on the strand; never raises: a file that cannot be read, opened, dated or
    // deleted stays, or only loses its protection, and the run goes on.
    boost::asio::awaitable<DavevaGCReport> collectGarbage(std::string projectUUID, DavevaRetention policy);
    // What `collectGarbage` would report with the same policy now, deleting nothing: how much a
    // policy would give back is known before a chain is given up for it.
    boost::asio::awaitable<DavevaGCReport> previewGarbage(std::string projectUUID, DavevaRetention policy);

    // The projects with a folder under the root, in the listing's order.
    boost::asio::awaitable<std::vector<std::string>> knownProjects();
    // Forgets the project: its cached heads, then its folder with everything in it (a failure
    // to remove it passes on).
    boost::asio::awaitable<void> evict(std::string projectUUID);

    // The identifier of a blob: SHA-256 of its bytes in 64 lowercase hexadecimal characters.
    static std::string blobID(std::span<const std::uint8_t> bytes);
    // Exactly 64 lowercase hexadecimal digits, the only form a blob identifier takes.
    static bool isBlobID(std::string_view text);

private:
    struct Bodies;
    struct GarbageBodies;
    boost::asio::any_io_executor strand_;
    std::filesystem::path root_;
    DavevaKeyProvider keyProvider_;
    std::unordered_map<std::string, HeadsTable> headsCache_; // only on the strand
};

} // namespace morvane
