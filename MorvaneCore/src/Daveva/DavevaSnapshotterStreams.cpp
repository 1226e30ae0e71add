// The history and native transcript streams of the snapshotter.

#include <limits>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

#include "DavevaSnapshotterBodies.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How far back a history snapshot looks for the previous snapshot of its own ref.
constexpr int davevaSnapshotterStreamsWalkLimit = 32;

// Whether the manifest numbered `sequence` of a history or transcript stream is a compaction.
bool compacts(std::uint64_t sequence) {
    // Sequences begin at 1 and the remainder is zero at whole multiples of the period, so a
    // stream's first snapshot is a compaction only if the period is 1.
    return sequence % DavevaSnapshotter::compactionPeriod == 0;
}

// The file offset up to which a transcript chain has stored bytes: where the manifest's segment
// starts plus the plaintext length of its shards.
std::uint64_t davevaSnapshotterStreamsCovered(const DavevaManifest& manifest) {
    // A segment starting at 1000 whose two shards hold 400 and 50 bytes of plaintext gives 1450.
    // Shards do not record their own offsets, so this sum is how the next snapshot learns where to
    // continue.
    std::uint64_t covered = manifest.segmentOffset.value_or(0);
    for (const DavevaManifest::ShardRef& shard : manifest.shards) {
        // Checked before the subtraction, whose result lands in an unsigned length: a negative
        // difference would become a huge offset.
        if (shard.byteCount < DavevaCrypto::overhead)
            throw std::invalid_argument("A transcript shard is shorter than its sealing");
        const std::uint64_t length = shard.byteCount - DavevaCrypto::overhead;
        // Compares against the room left instead of adding first, because an unsigned sum would
        // wrap silently and pass as a small offset.
        if (length > std::numeric_limits<std::uint64_t>::max() - covered)
            throw std::invalid_argument("A transcript chain covers more than 64 bits of offsets");
        covered += length;
    }
    return covered;
}

} // namespace

// Stores the commits a branch gained since the stream's earlier snapshots as a git pack, and
// returns the new manifest's ID, or nothing when the branch has not moved. One history stream may
// carry several branches, so the newest manifest and the newest one of this branch are tracked
// separately.
asio::awaitable<std::optional<std::string>> DavevaSnapshotter::Bodies::snapshotHistory(
    DavevaSnapshotter* self, DavevaManifest::ProjectRef project, std::optional<std::string> sessionID,
    std::string repoPath, std::string ref, std::optional<std::string> baseSHA,
    std::optional<std::string> originSafeSHA, std::string ownerDeviceID, std::uint64_t ownerGeneration,
    std::optional<GitRunner::Confinement> confinement) {
    const std::string uuid = projectUUID(project);
    const GitRunner git = gitIn(*self, confinement);
    const DavevaCrypto sealing = crypto(*self, uuid);
    if (!ref.starts_with("refs/heads/")) throw std::invalid_argument("A history ref lies under refs/heads/");
    requireObjectID(originSafeSHA, "The origin-safe commit");

    DavevaStreamKey key{uuid, DavevaStreamKind::history, sessionID};
    auto reading = latestManifest(self, std::move(key), ownerGeneration);
    const std::optional<Latest> latest = co_await std::move(reading);

    // The name is validated before it is resolved, so a malformed ref fails with its own label and
    // not as an unknown commit.
    checkRefFormat(git, ref, repoPath);
    const std::string tip = revParse(git, ref, repoPath);

    // The newest snapshot of this same ref decides whether it moved and what it already packed;
    // the chain may hold snapshots of other refs in between.
    std::optional<DavevaManifest> sameRef;
    if (latest) {
        DavevaManifest candidate = latest->manifest;
        // The candidate is tested before the limit, so the walk looks at the latest manifest and
        // up to 32 of its ancestors. Ending without a match is no error: the branch then counts as
        // new to the stream. This also happens after a compaction of another branch, which has no
        // parent to follow.
        for (int read = 0;; ++read) {
            if (candidate.branch == ref) {
                sameRef = std::move(candidate);
                break;
            }
            if (!candidate.parentManifest || read == davevaSnapshotterStreamsWalkLimit) break;
            auto opening = self->store_->manifest(uuid, *candidate.parentManifest);
            std::optional<DavevaManifest> parent = co_await std::move(opening);
            // An ancestor that is no longer stored ends the search quietly; the snapshot goes on
            // without a previous tip.
            if (!parent) break;
            candidate = std::move(*parent);
        }
    }
    // This comes before the compaction test, so an unmoved branch stores nothing even when the
    // next sequence would be a compaction.
    if (sameRef && sameRef->branchTipSHA == tip) co_return std::nullopt;

    const std::optional<std::string> latestTip = latest ? latest->manifest.branchTipSHA : std::nullopt;
    const std::optional<std::string> sameRefTip = sameRef ? sameRef->branchTipSHA : std::nullopt;
    // Both tips come from stored manifests and become git arguments below, so they must be full
    // object names first. An absent tip passes.
    requireObjectID(latestTip, "The latest manifest's tip");
    requireObjectID(sameRefTip, "The tip of the ref's previous snapshot");
    // A compaction packs everything the tip reaches that is not safe elsewhere and names no
    // parent: it restores on its own, and the chain before it can be collected once the other
    // computers hold it.
    const std::uint64_t sequence = latest ? latest->manifest.snapshotSeq + 1 : 1;
    const bool compaction = latest && compacts(sequence);
    // Git packs what the first name reaches and the names marked ^ do not. With history A-B-C, tip
    // C and latest tip B, the list is "C ^B" and the pack carries C without A or B.
    std::vector<std::string> revs{tip};
    if (latestTip && !compaction) revs.push_back("^" + *latestTip);
    // Skipped when both tips are equal, as the exclusion is already in the list.
    if (sameRefTip && sameRefTip != latestTip && !compaction) revs.push_back("^" + *sameRefTip);
    // Applies to compactions too: commits already safe at the origin stay out of the pack.
    if (originSafeSHA) revs.push_back("^" + *originSafeSHA);
    auto packing = packObjects(self, git, std::move(revs), repoPath);
    const Bytes pack = co_await std::move(packing);

    // The manifest lists the shards by reference, so they are produced before it is built and
    // persisted.
    auto sharding = DavevaPayload::shard(pack, uuid, sealing, *self->store_);
    std::vector<DavevaManifest::ShardRef> shards = co_await std::move(sharding);

    DavevaManifest manifest;
    manifest.v = 1;
    manifest.project = std::move(project);
    manifest.stream = DavevaStreamKind::history;
    manifest.sessionID = std::move(sessionID);
    manifest.branch = ref;
    manifest.baseSHA = std::move(baseSHA);
    manifest.ownerDeviceID = std::move(ownerDeviceID);
    manifest.ownerGeneration = ownerGeneration;
    manifest.snapshotSeq = sequence;
    // The sequence goes on counting through a compaction; just the parent link is cut.
    if (latest && !compaction) manifest.parentManifest = latest->id;
    // A later snapshot compares this tip to see whether the branch moved, and excludes it from its
    // own pack.
    manifest.branchTipSHA = tip;
    manifest.indexUnavailable = false;
    manifest.payloadKind = DavevaPayloadKind::gitPack;
    manifest.shards = std::move(shards);
    manifest.createdAtMs = nowMilliseconds();
    auto persisting = persist(self, std::move(manifest), sealing);
    co_return co_await std::move(persisting);
}

asio::awaitable<std::optional<std::string>>
DavevaSnapshotter::Bodies::snapshotNativeTranscript(DavevaSnapshotter* self, SessionContext context,
                                                    fs::path file, std::string backendSessionID) {
    // Copied out first, because the context is moved in the same call and the order in which
    // arguments are evaluated is not fixed.
    std::string session = context.sessionID;
    // With false, the file's length alone decides what is new; the stored bytes are not compared
    // with the file.
    auto storing = snapshotTranscriptSegment(self, std::move(context), std::move(file), std::move(session),
                                             std::move(backendSessionID), false);
    co_return co_await std::move(storing);
}

asio::awaitable<std::optional<std::string>>
DavevaSnapshotter::Bodies::snapshotChatTranscript(DavevaSnapshotter* self, SessionContext context,
                                                  fs::path file) {
    // Both transcript kinds use the same stream kind, so this session name is the part of the key
    // in which they can differ.
    std::string session = davevaChatTranscriptStream(context.sessionID);
    auto storing = snapshotTranscriptSegment(self, std::move(context), std::move(file), std::move(session),
                                             std::nullopt, true);
    co_return co_await std::move(storing);
}

asio::awaitable<std::optional<std::string>>
DavevaSnapshotter::Bodies::storedTranscriptDigest(DavevaSnapshotter* self, std::string projectUUID,
                                                  const DavevaCrypto& crypto, Latest latest) {
    // Collected from newest to oldest, since manifests link to their parents and not to their
    // successors.
    std::vector<DavevaManifest> chain{std::move(latest.manifest)};
    std::set<std::string> walked{latest.id};
    while (chain.back().parentManifest) {
        const std::string parent = *chain.back().parentManifest;
        // A parent seen before means the links form a loop, which would otherwise keep this walk
        // from ending.
        if (!walked.insert(parent).second) co_return std::nullopt;
        auto opening = self->store_->manifest(projectUUID, parent);
        std::optional<DavevaManifest> manifest = co_await std::move(opening);
        if (!manifest) co_return std::nullopt;
        chain.push_back(std::move(*manifest));
    }
    Bytes bytes;
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        const std::uint64_t offset = link->segmentOffset.value_or(0);
        // A later segment replaces whatever it overlaps: with 100 bytes joined, a segment of 30
        // bytes at offset 80 cuts to 80 and ends at 110.
        if (offset < bytes.size()) bytes.resize(static_cast<std::size_t>(offset));
        for (const DavevaManifest::ShardRef& shard : link->shards) {
            auto fetching = self->store_->shard(projectUUID, shard.id);
            const std::optional<Bytes> blob = co_await std::move(fetching);
            if (!blob) co_return std::nullopt;
            try {
                const Bytes plain = crypto.open(*blob);
                bytes.insert(bytes.end(), plain.begin(), plain.end());
            } catch (const std::exception&) {
                // Without a digest the caller's comparison fails, and it stores the whole file as
                // a new run.
                co_return std::nullopt;
            }
        }
    }
    co_return DavevaCrypto::blobID(bytes);
}

asio::awaitable<std::optional<std::string>> DavevaSnapshotter::Bodies::snapshotTranscriptSegment(
    DavevaSnapshotter* self, SessionContext context, fs::path file, std::string streamSession,
    std::optional<std::string> backendSessionID, bool checked) {
    const std::string uuid = projectUUID(context.project);
    const DavevaCrypto sealing = crypto(*self, uuid);

    DavevaStreamKey key{uuid, DavevaStreamKind::nativeTranscript, streamSession};
    // The key is copied here, not moved, because the digest cache is looked up and updated with it
    // later.
    auto reading = latestManifest(self, key, context.ownerGeneration);
    const std::optional<Latest> latest = co_await std::move(reading);

    // Every later decision uses this one reading, so bytes appended to the file meanwhile wait for
    // the next snapshot.
    const std::optional<Bytes> bytes = readWholeFile(file);
    if (!bytes) co_return std::nullopt;
    const std::uint64_t size = bytes->size();

    std::uint64_t start = 0;
    bool reset = false;
    if (!latest) {
        // An empty file does not begin a stream. Once a stream has covered bytes, an emptied file
        // takes the truncation path below instead.
        if (size == 0) co_return std::nullopt;
    } else {
        const std::uint64_t covered = davevaSnapshotterStreamsCovered(latest->manifest);
        if (size < covered) {
            reset = true; // truncated or rewritten: a new run of segments from the file's start
        } else if (checked) {
            // The size test above guarantees that the file has at least this many bytes, so the
            // view stays inside the buffer.
            const std::string digest =
                DavevaCrypto::blobID(std::span<const std::uint8_t>(bytes->data(), covered));
            std::optional<std::string> stored;
            // A cached digest counts only for the manifest it was computed from. If the latest
            // manifest is a different one, the stored chain is read and joined again.
            const auto known = self->chatTranscriptDigests_.find(key);
            if (known != self->chatTranscriptDigests_.end() && known->second.manifestID == latest->id) {
                stored = known->second.digest;
            } else {
                auto joining = storedTranscriptDigest(self, uuid, sealing, *latest);
                stored = co_await std::move(joining);
            }
            // A missing stored digest never equals the file's, so an unreadable chain leads to a
            // new run as well.
            if (stored == digest) {
                self->chatTranscriptDigests_[key] = StoredDigest{latest->id, digest};
                if (size == covered) co_return std::nullopt;
                start = covered;
            } else {
                reset = true;
            }
        } else {
            if (size == covered) co_return std::nullopt;
            start = covered;
        }
        // A compaction: the whole file as a new run, so that the segments before it can be
        // collected once the other computers hold it.
        if (compacts(latest->manifest.snapshotSeq + 1)) {
            // Reached only when there is something to store, as an unchanged file has already
            // returned.
            start = 0;
            reset = true;
        }
    }

    // With 1000 bytes covered and a file of 1450, this is the last 450 bytes; after a reset the
    // start is 0 and it is the whole file. It is a view into the bytes read above, which must
    // outlive the sharding.
    const std::span<const std::uint8_t> segment(bytes->data() + start,
                                                static_cast<std::size_t>(size - start));
    auto sharding = DavevaPayload::shard(segment, uuid, sealing, *self->store_);
    std::vector<DavevaManifest::ShardRef> shards = co_await std::move(sharding);

    DavevaManifest manifest;
    manifest.v = 1;
    manifest.project = std::move(context.project);
    manifest.stream = DavevaStreamKind::nativeTranscript;
    manifest.sessionID = std::move(streamSession);
    manifest.ownerDeviceID = std::move(context.ownerDeviceID);
    manifest.ownerGeneration = context.ownerGeneration;
    manifest.snapshotSeq = latest ? latest->manifest.snapshotSeq + 1 : 1;
    // A reset leaves the parent out, so joining the chain later begins at this manifest and not
    // with the replaced bytes.
    if (latest && !reset) manifest.parentManifest = latest->id;
    manifest.indexUnavailable = false;
    manifest.payloadKind = DavevaPayloadKind::jsonlSegment;
    // The next snapshot adds the shard lengths to this offset to find how far the stream reaches.
    manifest.segmentOffset = start;
    manifest.backendSessionID = std::move(backendSessionID);
    manifest.shards = std::move(shards);
    manifest.createdAtMs = nowMilliseconds();
    auto persisting = persist(self, std::move(manifest), sealing);
    std::string id = co_await std::move(persisting);
    // Recorded after the manifest is persisted, so a failed store leaves no digest for it. The
    // digest spans the whole file because the verified prefix and the new segment together make up
    // the chain.
    if (checked) self->chatTranscriptDigests_[key] = StoredDigest{id, DavevaCrypto::blobID(*bytes)};
    co_return id;
}

} // namespace morvane
