// The garbage collection of the content store: which manifests and shards of a project stay,
// and the sweep of everything else that is old enough.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using DavevaGCClock = std::chrono::system_clock;

// What the collection needs of one head.
struct DavevaGCHead {
    std::string manifestID;
    std::optional<std::string> sessionID;
};

bool davevaGCIsDirectory(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

std::optional<DavevaShardStore::Bytes> davevaGCRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    DavevaShardStore::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// heads.json read for what it names, element by element: an element this store would refuse
// still protects the manifest it names, since keeping too much costs only space.
std::vector<DavevaGCHead> davevaGCHeadsFile(const fs::path& file) {
    std::vector<DavevaGCHead> heads;
    const std::optional<DavevaShardStore::Bytes> bytes = davevaGCRead(file);
    if (!bytes) return heads;
    std::error_code error;
    const json::value parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), error);
    const json::array* array = error ? nullptr : parsed.if_array();
    if (!array) return heads;
    for (const json::value& element : *array) {
        const json::object* object = element.if_object();
        const json::value* manifestID = object ? object->if_contains("manifestID") : nullptr;
        if (!manifestID || !manifestID->is_string()) continue;
        DavevaGCHead head{std::string(manifestID->get_string()), std::nullopt};
        const json::value* key = object->if_contains("key");
        const json::value* session =
            key && key->is_object() ? key->get_object().if_contains("sessionID") : nullptr;
        if (session && session->is_string()) head.sessionID = std::string(session->get_string());
        heads.push_back(std::move(head));
    }
    return heads;
}

// The blob files of an objects or manifests folder: the regular files inside its two-character
// folders, in listing order. Hidden entries (temporary files among them), the quarantine, files
// lying directly in the folder and links are no candidates; a link is never followed, since one
// to a folder elsewhere would put that folder's files up for deletion.
std::vector<fs::path> davevaGCBlobFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!davevaGCIsDirectory(folder)) return files;
    std::error_code error;
    for (fs::directory_iterator fan(folder, error), end; !error && fan != end; fan.increment(error)) {
        const std::string name = fan->path().filename().string();
        if (name.starts_with(".") || name == "quarantine" || !davevaGCIsDirectory(fan->path())) continue;
        std::error_code inner;
        for (fs::directory_iterator entry(fan->path(), inner); !inner && entry != end;
             entry.increment(inner)) {
            if (entry->path().filename().string().starts_with(".")) continue;
            std::error_code kind;
            if (entry->symlink_status(kind).type() == fs::file_type::regular) files.push_back(entry->path());
        }
    }
    return files;
}

// The instant before which a file counts as old; none when no file can be (an age of NaN, or
// one reaching back before 1970).
std::optional<DavevaGCClock::time_point> davevaGCCutoff(double minAge) {
    if (std::isnan(minAge)) return std::nullopt;
    const DavevaGCClock::time_point now = DavevaGCClock::now();
    // A negative age counts as none, which also keeps the arithmetic in range.
    const std::chrono::duration<double> age(std::max(minAge, 0.0));
    if (age >= now.time_since_epoch()) return std::nullopt;
    return now - std::chrono::duration_cast<DavevaGCClock::duration>(age);
}

DavevaGCClock::time_point davevaGCModified(const struct stat& status) {
    return DavevaGCClock::time_point(std::chrono::duration_cast<DavevaGCClock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Deletes the folder's blob files that are not retained and were modified strictly before the
// cutoff; a preview only counts them.
void davevaGCSweep(const fs::path& folder, const std::unordered_set<std::string>& retained,
                   DavevaGCClock::time_point cutoff, bool preview, std::int64_t& removed,
                   std::int64_t& bytes) {
    for (const fs::path& file : davevaGCBlobFiles(folder)) {
        if (retained.contains(file.filename().string())) continue;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (!(davevaGCModified(status) < cutoff)) continue;
        if (!preview && ::unlink(file.c_str()) != 0) continue;
        removed += 1;
        bytes += static_cast<std::int64_t>(status.st_size);
    }
}

// The manifests and shards a run keeps.
struct DavevaGCRetained {
    std::unordered_map<std::string, DavevaManifest> manifestsByID; // every manifest that opened
    std::unordered_set<std::string> manifests;
    std::unordered_set<std::string> shards;
    std::unordered_set<std::string> walked;

    void keep(const std::string& id, const DavevaManifest& manifest) {
        manifests.insert(id);
        for (const DavevaShardRef& shard : manifest.shards)
            shards.insert(shard.id);
    }

    // A snapshot's pack leaves out the objects its parent's packs carry, so a kept manifest
    // restores, here or on the computer that fetches it, only with its whole chain back to the
    // root. The walk ends at a manifest that is not stored or was walked before (no cycle runs
    // forever).
    void keepWithAncestors(std::string id) {
        while (walked.insert(id).second) {
            const auto found = manifestsByID.find(id);
            if (found == manifestsByID.end()) return;
            keep(id, found->second);
            if (!found->second.parentManifest) return;
            id = *found->second.parentManifest;
        }
    }
};

} // namespace

struct DavevaShardStore::GarbageBodies {
    static std::vector<DavevaGCHead> heads(DavevaShardStore& self, const std::string& uuid) {
        const auto cached = self.headsCache_.find(uuid);
        if (cached == self.headsCache_.end()) return davevaGCHeadsFile(self.root_ / uuid / "heads.json");
        std::vector<DavevaGCHead> heads;
        for (const auto& [key, head] : cached->second)
            heads.push_back(DavevaGCHead{head.manifestID, key.sessionID});
        return heads;
    }

    // Every manifest of the project that opens, by identifier, with the chains they form (in
    // listing order). None when a manifest that is what was stored under its name does not open
    // or decode: the key in hand is then not the one the project was sealed with, or the
    // manifest is of a form this version does not know, and what it needs cannot be told apart
    // from garbage.
    static std::optional<std::unordered_map<DavevaStreamKey, std::vector<std::string>>>
    gather(DavevaShardStore& self, const std::string& uuid, const DavevaCrypto& crypto,
           DavevaGCRetained& retained) {
        std::unordered_map<DavevaStreamKey, std::vector<std::string>> chains;
        for (const fs::path& file : davevaGCBlobFiles(self.root_ / uuid / "manifests")) {
            const std::optional<Bytes> blob = davevaGCRead(file);
            const std::string id = file.filename().string();
            // A damaged file is garbage: the next fetch of its manifest files it afresh.
            if (!blob || blobID(*blob) != id) continue;
            std::optional<DavevaManifest> manifest;
            try {
                manifest = DavevaManifest::open(*blob, crypto);
            } catch (const std::exception& error) {
                logError(LogCategory::store, "Daveva garbage collection of " + uuid + " stopped: manifest " +
                                                 id + " does not open (" + error.what() + ")");
                return std::nullopt;
            }
            DavevaStreamKey key{
                .projectUUID = uuid, .stream = manifest->stream, .sessionID = manifest->sessionID};
            if (retained.manifestsByID.try_emplace(id, std::move(*manifest)).second)
                chains[std::move(key)].push_back(id);
        }
        return chains;
    }

    static void keepChain(const DavevaStreamKey& key, const std::vector<std::string>& ids,
                          const DavevaRetention& policy, const std::unordered_set<std::string>& headIDs,
                          DavevaGCRetained& retained) {
        // A chat given up takes its own transcript's stream with it.
        if (key.sessionID && policy.droppedSessionIDs.contains(davevaStreamChat(*key.sessionID))) return;
        if (key.stream != DavevaStreamKind::worktreeSnapshot) {
            keepSinceCompaction(key, ids, policy, headIDs, retained);
            return;
        }
        const auto generation = [&](const std::string& id) {
            return retained.manifestsByID.at(id).ownerGeneration;
        };
        std::uint64_t newest = 0;
        for (const std::string& id : ids)
            newest = std::max(newest, generation(id));
        std::vector<std::string> current;
        for (const std::string& id : ids)
            if (generation(id) == newest) current.push_back(id);
        std::stable_sort(current.begin(), current.end(), [&](const std::string& a, const std::string& b) {
            return retained.manifestsByID.at(a).snapshotSeq < retained.manifestsByID.at(b).snapshotSeq;
        });
        const std::size_t keep =
            static_cast<std::size_t>(std::max<std::int64_t>(policy.snapshotManifestsPerChain, 1));
        for (std::size_t i = current.size() > keep ? current.size() - keep : 0; i < current.size(); ++i)
            retained.keepWithAncestors(current[i]);
        for (const std::string& id : ids)
            if (generation(id) < newest) retained.keepWithAncestors(id);
    }

    // A history, transcript or lock chain keeps what its head descends from, back to the
    // compaction that started it, and every manifest of the stream at least as new as that
    // compaction (one a sync has filed but not made the head yet). What is older goes once every
    // computer known to hold the stream holds the compaction; until then, and whenever the head's
    // chain cannot be followed to its start here, every manifest of the stream stays.
    static void keepSinceCompaction(const DavevaStreamKey& key, const std::vector<std::string>& ids,
                                    const DavevaRetention& policy,
                                    const std::unordered_set<std::string>& headIDs,
                                    DavevaGCRetained& retained) {
        const auto keepAll = [&] {
            for (const std::string& id : ids)
                retained.keepWithAncestors(id);
        };
        const auto head =
            std::find_if(ids.begin(), ids.end(), [&](const std::string& id) { return headIDs.contains(id); });
        if (head == ids.end()) return keepAll();
        std::string start = *head;
        std::unordered_set<std::string> seen;
        for (;;) {
            const auto found = retained.manifestsByID.find(start);
            if (found == retained.manifestsByID.end() || !seen.insert(start).second) return keepAll();
            if (!found->second.parentManifest) break;
            start = *found->second.parentManifest;
        }
        const DavevaHead compaction = retained.manifestsByID.at(start).head(start);
        for (const DavevaHead& held : policy.heldElsewhere)
            if (held.key == key && compaction.isNewer(held)) return keepAll();
        retained.keepWithAncestors(*head);
        for (const std::string& id : ids)
            if (!compaction.isNewer(retained.manifestsByID.at(id).head(id))) retained.keepWithAncestors(id);
    }

    // A head protects its manifest and that manifest's shards even in a dropped session, so
    // that no head this computer serves names a manifest it lacks; outside dropped sessions
    // its chain stays whole as well.
    static void keepHead(DavevaShardStore& self, const std::string& uuid, const DavevaGCHead& head,
                         const DavevaRetention& policy, const DavevaCrypto& crypto,
                         DavevaGCRetained& retained) {
        const bool dropped =
            head.sessionID && policy.droppedSessionIDs.contains(davevaStreamChat(*head.sessionID));
        if (!dropped) retained.keepWithAncestors(head.manifestID);
        if (retained.manifests.contains(head.manifestID)) return;
        retained.manifests.insert(head.manifestID);
        if (const auto found = retained.manifestsByID.find(head.manifestID);
            found != retained.manifestsByID.end()) {
            retained.keep(head.manifestID, found->second);
            return;
        }
        // Not among the manifests that opened (its file is missing or damaged): its shards stay
        // only if a copy at its path still opens.
        if (!isBlobID(head.manifestID)) return;
        const std::optional<Bytes> blob =
            davevaGCRead(self.blobPath(BlobKind::manifest, uuid, head.manifestID));
        if (!blob) return;
        try {
            retained.keep(head.manifestID, DavevaManifest::open(*blob, crypto));
        } catch (const std::exception&) {
            logDroppedError(LogCategory::store,
                            "A head's Daveva manifest does not open; its shards are not kept");
        }
    }

    static asio::awaitable<DavevaGCReport> collect(DavevaShardStore* self, std::string uuid,
                                                   DavevaRetention policy, bool preview) {
        DavevaGCReport report;
        const fs::path project = self->root_ / uuid;
        if (!davevaGCIsDirectory(project)) co_return report;
        DavevaGCRetained retained;
        if (!policy.projectUnretained) {
            const std::optional<DavevaCrypto::KeyRing> key =
                self->keyProvider_ ? self->keyProvider_(uuid) : std::optional<DavevaCrypto::KeyRing>{};
            if (!key) co_return report;
            const DavevaCrypto crypto(*key);
            const auto chains = gather(*self, uuid, crypto, retained);
            if (!chains) co_return report;
            const std::vector<DavevaGCHead> current = heads(*self, uuid);
            std::unordered_set<std::string> headIDs;
            for (const DavevaGCHead& head : current)
                headIDs.insert(head.manifestID);
            for (const auto& [streamKey, ids] : *chains)
                keepChain(streamKey, ids, policy, headIDs, retained);
            for (const DavevaGCHead& head : current)
                keepHead(*self, uuid, head, policy, crypto, retained);
        }
        const std::optional<DavevaGCClock::time_point> cutoff = davevaGCCutoff(policy.sweepMinAge);
        if (!cutoff) co_return report;
        davevaGCSweep(project / "manifests", retained.manifests, *cutoff, preview, report.manifestsRemoved,
                      report.bytesReclaimed);
        davevaGCSweep(project / "objects", retained.shards, *cutoff, preview, report.shardsRemoved,
                      report.bytesReclaimed);
        co_return report;
    }
};

asio::awaitable<DavevaGCReport> DavevaShardStore::collectGarbage(std::string projectUUID,
                                                                 DavevaRetention policy) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return DavevaGCReport{};
    co_return co_await onStrand(strand_, &GarbageBodies::collect, this, std::move(*uuid), std::move(policy),
                                false);
}

asio::awaitable<DavevaGCReport> DavevaShardStore::previewGarbage(std::string projectUUID,
                                                                 DavevaRetention policy) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return DavevaGCReport{};
    co_return co_await onStrand(strand_, &GarbageBodies::collect, this, std::move(*uuid), std::move(policy),
                                true);
}

} // namespace morvane
