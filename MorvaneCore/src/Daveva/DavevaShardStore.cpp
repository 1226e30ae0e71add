/*
 * Keeps the encrypted blobs and the stream heads of each project in a folder named by its UUID:
 * blobs are filed under the hash of their content, heads in one heads.json. Public methods hand
 * the work to the bodies on one strand, which orders file access and guards the cached head
 * tables. Blobs are hashed before they are stored and again on a verified read, and a damaged one
 * is moved aside. A head advances only to a manifest that is already stored and opens with the
 * project's key, so putManifest has to come before advanceHead.
 */
#include "MorvaneCore/Daveva/DavevaShardStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "MorvaneCore/Daveva/DavevaFileWrite.h"
#include "MorvaneCore/Daveva/DavevaStoreError.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using DavevaShardStoreBytes = DavevaShardStore::Bytes;

// These names are part of the layout on disk: with another one, blobs stored earlier would no
// longer be found.
std::string_view davevaShardStoreFolder(DavevaShardStore::BlobKind kind) {
    return kind == DavevaShardStore::BlobKind::manifest ? "manifests" : "objects";
}

// Does not follow links, so a dangling one counts as present. A status that cannot be read counts
// as present too, because only not_found gives false.
bool davevaShardStoreExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// For the calls that change a project by its UUID and must not go on without a valid one. The
// result names the folder and the cache entry, so all spellings of one UUID lead to the same
// project.
std::string davevaShardStoreUUID(std::string_view projectUUID) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) throw std::invalid_argument("A Daveva project is named by a UUID");
    return std::move(*uuid);
}

// The whole file, or nothing when it is missing, not a regular file or cannot be read.
std::optional<DavevaShardStoreBytes> davevaShardStoreRead(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // Asked of the open descriptor, not of the path, so the answer is about the very file that is
    // read. The type matters because a folder can be opened for reading as well.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    DavevaShardStoreBytes bytes;
    // Only saves reallocations. The loop reads to the real end, whatever size was reported.
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte arrived; nothing is lost by asking again.
        if (got < 0 && errno == EINTR) continue;
        // What was read so far is dropped: a caller gets the whole file or nothing.
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // Zero bytes mean the end of the file. An empty file therefore gives an empty vector,
        // which is not the same as nullopt.
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

// Nothing of a failure here is reported: a blob that stays in place fails its check again and is
// still never served.
void davevaShardStoreQuarantine(const fs::path& file, const fs::path& blobFolder) {
    // Each step overwrites the same error and none is looked at, so a failed step does not keep
    // the next from being tried. Moving the file away also frees its path: put leaves an existing
    // file alone, so a good copy could not be stored while the damaged one was there.
    std::error_code error;
    const fs::path quarantine = blobFolder / "quarantine";
    fs::create_directories(quarantine, error);
    const fs::path target = quarantine / file.filename();
    // An earlier quarantined file of the same name gives way, and a folder in its place would make
    // the rename fail.
    fs::remove_all(target, error);
    fs::rename(file, target, error);
}

// A complete temporary file beside the target, synced, then renamed onto it: a reader finds no
// file or the whole of it, also after a crash.
void davevaShardStoreAtomicWrite(std::span<const std::uint8_t> bytes, const fs::path& target) {
    // The temporary file goes into the target's own folder because rename works only within one
    // file system.
    const fs::path folder = target.parent_path();
    fs::create_directories(folder);
    const fs::path temp = folder / (std::string(davevaTemporaryPrefix) + makeUUIDString());
    // O_EXCL refuses a name that already exists, and each write makes a new UUID for its name, so
    // two writes do not share a temporary file.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not create " + temp.string());
    if (!davevaWriteAll(fd, bytes)) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "Could not write " + temp.string());
    }
    ::fsync(fd); // best effort: the rename below is what makes the file appear
    // A failed close can mean lost data. The temporary file is removed and the target keeps what
    // it had.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category(), "Could not write " + temp.string());
    }
    // Replaces an existing target in one step. heads.json depends on that, as it is rewritten with
    // each advance.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        // Only this step reports a DavevaStoreError; the ones before it throw std::system_error or
        // a filesystem error, so callers have to expect both kinds.
        throw DavevaStoreError(
            DavevaStoreError::IO{std::error_code(error, std::generic_category()).message()});
    }
    // The new name is an entry of the folder, so syncing the file alone would not make the rename
    // last through a crash.
    davevaSyncFolder(folder);
}

// heads.json: one array, compact, every object's keys in lexicographic order (Boost.JSON keeps
// the order of insertion), ordered by stream kind and then session.
std::string davevaShardStoreHeadsJSON(const DavevaShardStore::HeadsTable& table) {
    // Sorts pointers instead of copies. They stay valid because the table is not changed while the
    // text is made.
    std::vector<const DavevaHead*> heads;
    heads.reserve(table.size());
    for (const auto& [key, head] : table)
        heads.push_back(&head);
    std::stable_sort(heads.begin(), heads.end(), [](const DavevaHead* a, const DavevaHead* b) {
        const std::string_view streamA = rawValue(a->key.stream), streamB = rawValue(b->key.stream);
        if (streamA != streamB) return streamA < streamB;
        return a->key.sessionID.value_or("") < b->key.sessionID.value_or("");
    });
    json::array out;
    for (const DavevaHead* head : heads) {
        // The assignments below are in the order the keys must have in the file. A new field has
        // to be inserted at its alphabetical place, not added at the end.
        json::object key;
        key["projectUUID"] = head->key.projectUUID;
        // Left out when there is no session. The reader takes a missing entry and a null alike.
        if (head->key.sessionID) key["sessionID"] = *head->key.sessionID;
        key["stream"] = rawValue(head->key.stream);
        json::object element;
        element["key"] = std::move(key);
        element["keyMissing"] = head->keyMissing;
        element["manifestID"] = head->manifestID;
        element["ownerGeneration"] = head->ownerGeneration;
        element["snapshotSeq"] = head->snapshotSeq;
        out.push_back(std::move(element));
    }
    return json::serialize(out);
}

// Boost.JSON parses 7 as a signed number and turns to unsigned only above the signed range, as for
// 9223372036854775808, so both kinds have to be accepted. A null pointer, -1, 7.0 and "7" all give
// nothing.
std::optional<std::uint64_t> davevaShardStoreUnsigned(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

// Decodes one element of heads.json. A missing or mistyped required field gives nullopt, and the
// caller then gives up the whole table, so a change of format here affects every head of the
// project.
std::optional<DavevaHead> davevaShardStoreHead(const json::value& element) {
    const json::object* object = element.if_object();
    const json::object* key = object && object->contains("key") ? object->at("key").if_object() : nullptr;
    if (!key) return std::nullopt;
    const json::string* project = key->contains("projectUUID") ? key->at("projectUUID").if_string() : nullptr;
    const json::string* stream = key->contains("stream") ? key->at("stream").if_string() : nullptr;
    if (!project || !stream) return std::nullopt;
    DavevaHead head;
    // Brought to the store's spelling, because the caller compares it with the project's UUID as
    // text. A stream kind this build does not know fails here too.
    std::optional<std::string> uuid = parseUUIDString(*project);
    std::optional<DavevaStreamKind> kind = enumFromRaw<DavevaStreamKind>(*stream);
    if (!uuid || !kind) return std::nullopt;
    head.key.projectUUID = std::move(*uuid);
    head.key.stream = *kind;
    // Absent and null both mean a stream without a session; a value of any other type than string
    // refuses the element.
    if (const json::value* session = key->if_contains("sessionID"); session && !session->is_null()) {
        if (!session->is_string()) return std::nullopt;
        head.key.sessionID = std::string(session->get_string());
    }
    const json::value* manifestID = object->if_contains("manifestID");
    if (!manifestID || !manifestID->is_string()) return std::nullopt;
    head.manifestID = std::string(manifestID->get_string());
    const std::optional<std::uint64_t> generation =
        davevaShardStoreUnsigned(object->if_contains("ownerGeneration"));
    const std::optional<std::uint64_t> sequence =
        davevaShardStoreUnsigned(object->if_contains("snapshotSeq"));
    if (!generation || !sequence) return std::nullopt;
    head.ownerGeneration = *generation;
    head.snapshotSeq = *sequence;
    // May be absent, and the head then keeps the value a new DavevaHead starts with. A present
    // value must be a boolean or null.
    if (const json::value* missing = object->if_contains("keyMissing"); missing && !missing->is_null()) {
        if (!missing->is_bool()) return std::nullopt;
        head.keyMissing = missing->get_bool();
    }
    return head;
}

// The table of heads.json; a file that does not decode whole gives an empty table. Only this
// project's heads count: the file never holds another's.
DavevaShardStore::HeadsTable davevaShardStoreParseHeads(const DavevaShardStoreBytes& bytes,
                                                        const std::string& projectUUID) {
    std::error_code error;
    const json::value parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
    // After a parse error `parsed` is not looked at; an error and a root that is no array both end
    // in the empty table.
    const json::array* array = error ? nullptr : parsed.if_array();
    if (!array) return {};
    DavevaShardStore::HeadsTable table;
    for (const json::value& element : *array) {
        std::optional<DavevaHead> head = davevaShardStoreHead(element);
        // Heads already collected are thrown away as well, so callers never see part of a table.
        if (!head) return {};
        if (head->key.projectUUID != projectUUID) continue;
        // If a key occurs twice, the later element wins.
        table.insert_or_assign(head->key, std::move(*head));
    }
    return table;
}

} // namespace

// The held case's index picks the name, so this array must keep the order in which case_ lists its
// alternatives, and a new case needs its name at the same position.
const char* DavevaStoreError::what() const noexcept {
    static constexpr const char* names[] = {"idMismatch", "keyMissing", "staleHead", "io", "unverifiedHead"};
    return names[case_.index()];
}

// The work done on the strand. The plain functions call one another; the coroutines are what
// onStrand starts. None of them awaits anything, so each runs from start to end without another
// step of the strand in between, and the check-then-write sequences below depend on that. An added
// co_await would open a gap. They hold the store by plain pointer, so it must outlive every
// operation under way. Apart from advanceHead and missingShards, they expect a UUID already
// normalized.
struct DavevaShardStore::Bodies {
    static fs::path blobFolder(const DavevaShardStore& self, BlobKind kind, const std::string& uuid) {
        return self.root_ / uuid / std::string(davevaShardStoreFolder(kind));
    }

    // Hashes before it builds a path, so a blob is never filed under an ID that is not its own.
    static void put(DavevaShardStore& self, BlobKind kind, const std::string& uuid, const Bytes& blob,
                    const std::string& id) {
        std::string actual = blobID(blob);
        // A text that is not an identifier never equals a computed one, so it names no file.
        if (actual != id) throw DavevaStoreError(DavevaStoreError::IdMismatch{id, std::move(actual)});
        const fs::path file = self.blobPath(kind, uuid, id);
        // Storing the same blob twice is no error: the same ID stands for the same content, and
        // the file in place is kept.
        if (davevaShardStoreExists(file)) return;
        davevaShardStoreAtomicWrite(blob, file);
    }

    // Nothing is returned for an ID of the wrong form, a missing or unreadable file and a damaged
    // one alike. The form is checked first because the ID becomes part of a path.
    static std::optional<Bytes> verifiedRead(DavevaShardStore& self, BlobKind kind, const std::string& uuid,
                                             const std::string& id) {
        if (!isBlobID(id)) return std::nullopt;
        const fs::path file = self.blobPath(kind, uuid, id);
        std::optional<Bytes> bytes = davevaShardStoreRead(file);
        if (!bytes) return std::nullopt;
        // The hash is computed on each read, so damage that came after storing is noticed too.
        if (blobID(*bytes) == id) return bytes;
        davevaShardStoreQuarantine(file, blobFolder(self, kind, uuid));
        return std::nullopt;
    }

    // Absent and damaged manifests give nullopt, but a missing key throws, so a caller can tell
    // "not here" from "here but locked". The blob is read first: for an absent manifest no key is
    // asked for.
    static std::optional<DavevaManifest> manifest(DavevaShardStore& self, const std::string& uuid,
                                                  const std::string& id) {
        std::optional<Bytes> blob = verifiedRead(self, BlobKind::manifest, uuid, id);
        if (!blob) return std::nullopt;
        std::optional<DavevaCrypto::KeyRing> key =
            self.keyProvider_ ? self.keyProvider_(uuid) : std::optional<DavevaCrypto::KeyRing>{};
        if (!key) throw DavevaStoreError(DavevaStoreError::KeyMissing{uuid});
        return DavevaManifest::open(*blob, DavevaCrypto(*key));
    }

    // Reads heads.json once per project and answers from memory afterwards; an empty table is
    // remembered too. The reference points into the cache, so changing it changes what later calls
    // see, and it ends when evict drops the entry.
    static HeadsTable& loadHeads(DavevaShardStore& self, const std::string& uuid) {
        if (const auto cached = self.headsCache_.find(uuid); cached != self.headsCache_.end())
            return cached->second;
        HeadsTable table;
        if (std::optional<Bytes> bytes = davevaShardStoreRead(self.root_ / uuid / "heads.json"))
            table = davevaShardStoreParseHeads(*bytes, uuid);
        return self.headsCache_.emplace(uuid, std::move(table)).first->second;
    }

    static asio::awaitable<void> putBlob(DavevaShardStore* self, BlobKind kind, std::string uuid, Bytes blob,
                                         std::string id) {
        put(*self, kind, uuid, blob, id);
        co_return;
    }

    static asio::awaitable<std::optional<Bytes>> readVerified(DavevaShardStore* self, BlobKind kind,
                                                              std::string uuid, std::string id) {
        co_return verifiedRead(*self, kind, uuid, id);
    }

    // Does not compare the bytes with the ID, unlike verifiedRead. A caller that needs certainty
    // has to hash them, and can pass a bad shard to quarantineShard.
    static asio::awaitable<std::optional<Bytes>> readPlain(DavevaShardStore* self, std::string uuid,
                                                           std::string id) {
        if (!isBlobID(id)) co_return std::nullopt;
        co_return davevaShardStoreRead(self->blobPath(BlobKind::shard, uuid, id));
    }

    // Takes the caller's word: the shard is moved without being hashed again.
    static asio::awaitable<void> quarantineShard(DavevaShardStore* self, std::string uuid, std::string id) {
        if (isBlobID(id))
            davevaShardStoreQuarantine(self->blobPath(BlobKind::shard, uuid, id),
                                       blobFolder(*self, BlobKind::shard, uuid));
        co_return;
    }

    // Tells only that a file is there, not that its content is intact. A damaged shard counts as
    // present until a verified read or quarantineShard moves it away.
    static asio::awaitable<bool> hasShard(DavevaShardStore* self, std::string uuid, std::string id) {
        co_return isBlobID(id) && davevaShardStoreExists(self->blobPath(BlobKind::shard, uuid, id));
    }

    static asio::awaitable<std::optional<DavevaManifest>> openManifest(DavevaShardStore* self,
                                                                       std::string uuid, std::string id) {
        co_return manifest(*self, uuid, id);
    }

    // Lists the shards whose files are not here, in the manifest's order. If the project's UUID
    // does not parse, or an ID has the wrong form, the shard counts as missing; those tests come
    // first since the path is built from both.
    static asio::awaitable<std::vector<std::string>> missingShards(DavevaShardStore* self,
                                                                   DavevaManifest manifest) {
        std::vector<std::string> missing;
        const std::optional<std::string> uuid = parseUUIDString(manifest.project.uuid);
        for (DavevaManifest::ShardRef& shard : manifest.shards)
            if (!uuid || !isBlobID(shard.id) ||
                !davevaShardStoreExists(self->blobPath(BlobKind::shard, *uuid, shard.id)))
                missing.push_back(std::move(shard.id));
        co_return missing;
    }

    // Returns a copy of the cached table, so the caller can use it off the strand while heads go
    // on advancing.
    static asio::awaitable<HeadsTable> heads(DavevaShardStore* self, std::string uuid) {
        co_return loadHeads(*self, uuid);
    }

    // `expected` has two layers. The outer one says whether to compare at all; the inner one is
    // the head the caller believes is recorded, or nullopt for none. Checks come first, then the
    // change in memory, then the file.
    static asio::awaitable<DavevaHead> advanceHead(DavevaShardStore* self, DavevaHead offered,
                                                   std::optional<std::optional<DavevaHead>> expected) {
        offered.key.projectUUID = davevaShardStoreUUID(offered.key.projectUUID);
        // A reference into `offered`, which must therefore not be moved from below; the errors
        // take copies.
        const std::string& uuid = offered.key.projectUUID;
        // The head recorded is the one the stored manifest makes, never what was announced.
        const std::optional<DavevaManifest> stored = manifest(*self, uuid, offered.manifestID);
        if (!stored) throw DavevaStoreError(DavevaStoreError::UnverifiedHead{offered});
        DavevaHead head = stored->head(offered.manifestID);
        // The announced key, generation and sequence only have to agree with what the manifest
        // says. A difference means that the announcement belongs to something else, and it is
        // refused.
        if (!(head.key == offered.key) || head.ownerGeneration != offered.ownerGeneration ||
            head.snapshotSeq != offered.snapshotSeq)
            throw DavevaStoreError(DavevaStoreError::UnverifiedHead{offered});
        HeadsTable& table = loadHeads(*self, uuid);
        // Heads only move forward: an offer that is not newer than the recorded one is refused,
        // whether or not the caller passed an expectation.
        if (const auto current = table.find(head.key);
            current != table.end() && !head.isNewer(current->second))
            throw DavevaStoreError(DavevaStoreError::StaleHead{current->second, head});
        if (expected) {
            const auto current = table.find(head.key);
            const std::optional<DavevaHead> now =
                current == table.end() ? std::nullopt : std::optional<DavevaHead>(current->second);
            // With M2 recorded, expecting M1 or expecting none is refused as stale, and expecting
            // M2 goes on. The error carries the recorded head, from which the caller can start
            // again. When no head is recorded, there is nothing to compare.
            if (now && (!*expected || now->manifestID != (*expected)->manifestID))
                throw DavevaStoreError(DavevaStoreError::StaleHead{*now, head});
        }
        // Copied before the table changes, since the way back after a failed write needs it.
        std::optional<DavevaHead> previous;
        if (const auto current = table.find(head.key); current != table.end()) previous = current->second;
        table.insert_or_assign(head.key, head);
        try {
            // The text is made from the whole table, so the new head has to be in it already. No
            // other step on the strand can see the head before the write has succeeded or been
            // undone.
            const std::string text = davevaShardStoreHeadsJSON(table);
            davevaShardStoreAtomicWrite(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                self->root_ / uuid / "heads.json");
        } catch (...) {
            // A head this computer serves but has not written would move back at the next start;
            // the refused advance is the caller's to make again.
            if (previous)
                table.insert_or_assign(head.key, *previous);
            else
                table.erase(head.key);
            throw;
        }
        co_return head;
    }

    // Lists the projects that have a folder here. A root that does not exist yet gives an empty
    // list, and an error on the way ends the listing with the names found so far; neither throws.
    static asio::awaitable<std::vector<std::string>> knownProjects(DavevaShardStore* self) {
        std::vector<std::string> projects;
        std::error_code error;
        for (fs::directory_iterator entry(self->root_, error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.starts_with(".")) continue;
            // Only the upper-case form names a project folder: that is the one this store uses.
            const std::optional<std::string> uuid = parseUUIDString(name);
            std::error_code kind;
            // A name that parses but is spelled differently is left out: the store would look for
            // that project under the normalized name, not in this folder.
            if (uuid && *uuid == name && entry->is_directory(kind)) projects.push_back(name);
        }
        co_return projects;
    }

    // The cached heads go first. If removing the folder then fails, the next call reads heads.json
    // again instead of answering from a table that may no longer match the disk.
    static asio::awaitable<void> evict(DavevaShardStore* self, std::string uuid) {
        self->headsCache_.erase(uuid);
        const fs::path folder = self->root_ / uuid;
        if (davevaShardStoreExists(folder)) fs::remove_all(folder);
        co_return;
    }
};

// The sweep copies root_, not the parameter, which has been moved from by then, and it does not
// capture `this`. Whatever the public methods start comes after it on the strand.
DavevaShardStore::DavevaShardStore(asio::any_io_executor executor, fs::path root,
                                   DavevaKeyProvider keyProvider)
    : strand_(asio::make_strand(std::move(executor))), root_(std::move(root)),
      keyProvider_(std::move(keyProvider)) {
    // First on the strand, so no write of this store is under way while it runs.
    asio::post(strand_, [root = root_] { davevaSweepInterruptedWrites(root, true); });
}

// For a shard with an ID starting "ab12" this gives root/UUID/objects/ab/ab12..., so the blobs
// spread over subfolders by their first two characters. Neither part is checked here: callers pass
// a normalized UUID and an ID that was tested or computed.
fs::path DavevaShardStore::blobPath(BlobKind kind, std::string_view projectUUID, std::string_view id) const {
    return root_ / std::string(projectUUID) / std::string(davevaShardStoreFolder(kind)) /
           std::string(id.substr(0, 2)) / std::string(id);
}

// As a coroutine it reports a malformed UUID when awaited, not at the call, and before anything
// reaches the strand.
asio::awaitable<void> DavevaShardStore::putShard(std::string projectUUID, Bytes blob, std::string id) {
    std::string uuid = davevaShardStoreUUID(projectUUID);
    co_await onStrand(strand_, &Bodies::putBlob, this, BlobKind::shard, std::move(uuid), std::move(blob),
                      std::move(id));
}

// Does not look at the shards the manifest names; missingShards answers that.
asio::awaitable<void> DavevaShardStore::putManifest(std::string projectUUID, Bytes blob, std::string id) {
    std::string uuid = davevaShardStoreUUID(projectUUID);
    co_await onStrand(strand_, &Bodies::putBlob, this, BlobKind::manifest, std::move(uuid), std::move(blob),
                      std::move(id));
}

// A UUID that does not parse cannot have a folder here, so reads answer it like a blob that is
// absent instead of throwing as the writes do.
asio::awaitable<std::optional<DavevaShardStore::Bytes>>
DavevaShardStore::verifiedBlob(BlobKind kind, std::string projectUUID, std::string id) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return std::nullopt;
    co_return co_await onStrand(strand_, &Bodies::readVerified, this, kind, std::move(*uuid), std::move(id));
}

asio::awaitable<std::optional<DavevaShardStore::Bytes>> DavevaShardStore::shard(std::string projectUUID,
                                                                                std::string id) {
    auto read = verifiedBlob(BlobKind::shard, std::move(projectUUID), std::move(id));
    co_return co_await std::move(read);
}

asio::awaitable<std::optional<DavevaShardStore::Bytes>>
DavevaShardStore::manifestBlob(std::string projectUUID, std::string id) {
    auto read = verifiedBlob(BlobKind::manifest, std::move(projectUUID), std::move(id));
    co_return co_await std::move(read);
}

asio::awaitable<bool> DavevaShardStore::hasShard(std::string projectUUID, std::string id) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return false;
    co_return co_await onStrand(strand_, &Bodies::hasShard, this, std::move(*uuid), std::move(id));
}

// Unlike manifestBlob, which returns the encrypted bytes, this needs the project's key and throws
// KeyMissing without it.
asio::awaitable<std::optional<DavevaManifest>> DavevaShardStore::manifest(std::string projectUUID,
                                                                          std::string id) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return std::nullopt;
    co_return co_await onStrand(strand_, &Bodies::openManifest, this, std::move(*uuid), std::move(id));
}

// The UUID comes with the manifest and is parsed in the body, so a bad one gives all shards as
// missing and not an empty list.
asio::awaitable<std::vector<std::string>> DavevaShardStore::missingShards(DavevaManifest manifest) {
    co_return co_await onStrand(strand_, &Bodies::missingShards, this, std::move(manifest));
}

asio::awaitable<std::optional<DavevaShardStore::Bytes>> DavevaShardStore::readShard(std::string projectUUID,
                                                                                    std::string id) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return std::nullopt;
    co_return co_await onStrand(strand_, &Bodies::readPlain, this, std::move(*uuid), std::move(id));
}

asio::awaitable<void> DavevaShardStore::quarantineShard(std::string projectUUID, std::string id) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return;
    co_await onStrand(strand_, &Bodies::quarantineShard, this, std::move(*uuid), std::move(id));
}

asio::awaitable<DavevaShardStore::HeadsTable> DavevaShardStore::heads(std::string projectUUID) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return HeadsTable{};
    co_return co_await onStrand(strand_, &Bodies::heads, this, std::move(*uuid));
}

// The empty outer optional turns the comparison off; the offer must still be newer than the
// recorded head.
asio::awaitable<DavevaHead> DavevaShardStore::advanceHead(DavevaHead head) {
    co_return co_await onStrand(strand_, &Bodies::advanceHead, this, std::move(head),
                                std::optional<std::optional<DavevaHead>>());
}

asio::awaitable<DavevaHead> DavevaShardStore::advanceHeadFrom(std::optional<DavevaHead> expected,
                                                              DavevaHead head) {
    co_return co_await onStrand(strand_, &Bodies::advanceHead, this, std::move(head),
                                std::optional<std::optional<DavevaHead>>(std::move(expected)));
}

asio::awaitable<std::vector<std::string>> DavevaShardStore::knownProjects() {
    co_return co_await onStrand(strand_, &Bodies::knownProjects, this);
}

// The UUID names the folder that is removed with all its content, so a text that does not parse
// has to stop here with an exception.
asio::awaitable<void> DavevaShardStore::evict(std::string projectUUID) {
    std::string uuid = davevaShardStoreUUID(projectUUID);
    co_await onStrand(strand_, &Bodies::evict, this, std::move(uuid));
}

// The one hash used for storing and for checking, taken from DavevaCrypto, so IDs made there match
// the files here.
std::string DavevaShardStore::blobID(std::span<const std::uint8_t> bytes) {
    return DavevaCrypto::blobID(bytes);
}

bool DavevaShardStore::isBlobID(std::string_view text) {
    return DavevaPayload::isBlobID(text);
}

} // namespace morvane
