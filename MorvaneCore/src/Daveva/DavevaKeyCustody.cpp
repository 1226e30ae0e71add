#include "MorvaneCore/Daveva/DavevaKeyCustody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "MorvaneCore/Daveva/DavevaFileWrite.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// What a key file holds. `unusable` is a file (or anything else) that is there but gives no
// key: it may still be the only copy of a key that data is sealed under.
struct DavevaKeyCustodyFile {
    enum class State { absent, key, unusable };
    State state = State::absent;
    std::optional<DavevaCrypto::ProjectKey> key;
    std::string reason;
};

std::string davevaKeyCustodyErrno(int error) {
    return std::error_code(error, std::generic_category()).message();
}

DavevaKeyCustodyFile davevaKeyCustodyRead(const fs::path& file) {
    using State = DavevaKeyCustodyFile::State;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return {State::unusable, std::nullopt, davevaKeyCustodyErrno(errno)};
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {State::unusable, std::nullopt, davevaKeyCustodyErrno(errno)};
    // One byte more than a key, to tell a long file from a key.
    std::array<std::uint8_t, DavevaCrypto::keySize + 1> bytes{};
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return {State::unusable, std::nullopt, davevaKeyCustodyErrno(error)};
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (total != DavevaCrypto::keySize)
        return {State::unusable, std::nullopt,
                total > DavevaCrypto::keySize ? "it holds more than 32 bytes"
                                              : "it holds " + std::to_string(total) + " bytes instead of 32"};
    return {State::key, DavevaCrypto::ProjectKey(std::span(bytes.data(), DavevaCrypto::keySize)), {}};
}

// The folder made if missing and (re)set to 0700; false when it is not a usable folder.
bool davevaKeyCustodyPrivateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ::chmod(folder.c_str(), 0700) == 0;
}

// Created 0600 from the start: the bytes are a secret.
bool davevaKeyCustodyWrite(const fs::path& target, std::span<const std::uint8_t> bytes) {
    return davevaReplaceFile(target, bytes, 0600);
}

// Where the keys of a project that other computers made apart lie, and those this computer sealed
// with before a new key replaced them, one file each, named by the start of the key's digest so
// that a key sent twice is kept once.
fs::path davevaKeyCustodyOthersFolder(const fs::path& keysDir, const std::string& projectUUID) {
    return keysDir / "others" / projectUUID;
}

std::string davevaKeyCustodyOtherName(const DavevaCrypto::ProjectKey& key) {
    return DavevaCrypto::blobID(key.bytes()).substr(0, 32) + ".key";
}

fs::path davevaKeyCustodyEscrowMark(const fs::path& keysDir, const std::string& projectUUID) {
    return keysDir / (projectUUID + ".escrow-pending");
}

} // namespace

DavevaKeyFileError::DavevaKeyFileError(std::string projectUUID, std::optional<fs::path> movedTo,
                                       std::string reason)
    : projectUUID_(std::move(projectUUID)), movedTo_(std::move(movedTo)), reason_(std::move(reason)) {
    message_ = "The key file of project " + projectUUID_ + " holds no key (" + reason_ + "); ";
    message_ += movedTo_ ? "it was moved to " + movedTo_->string() : "it could not be moved aside";
}

struct DavevaKeyCustody::Bodies {
    // Moves an unusable key file into `<keysDir>/quarantine`, under a name no earlier copy
    // has: each may be the last copy of a key.
    static std::optional<fs::path> quarantine(DavevaKeyCustody& custody, const std::string& projectUUID) {
        const fs::path folder = custody.keysDir_ / "quarantine";
        if (!davevaKeyCustodyPrivateFolder(folder)) return std::nullopt;
        const std::string name = projectUUID + ".key";
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const fs::path target = folder / (attempt == 0 ? name : name + "." + std::to_string(attempt));
            std::error_code error;
            if (fs::symlink_status(target, error).type() != fs::file_type::not_found) continue;
            if (::rename(custody.keyFile(projectUUID).c_str(), target.c_str()) != 0) return std::nullopt;
            return target;
        }
        return std::nullopt;
    }

    // Blocking: the other computers' keys of the project on disk.
    static std::vector<DavevaCrypto::ProjectKey> readOthers(const DavevaKeyCustody& custody,
                                                            const std::string& projectUUID) {
        std::vector<DavevaCrypto::ProjectKey> keys;
        std::error_code error;
        const fs::path folder = davevaKeyCustodyOthersFolder(custody.keysDir_, projectUUID);
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() != ".key") continue;
            if (std::optional<DavevaCrypto::ProjectKey> key = davevaKeyCustodyRead(it->path()).key)
                keys.push_back(*key);
        }
        return keys;
    }

    // The key, with what the key file turned out to be.
    // `escrowUnreadable`, when given, says whether the escrow was asked and could not answer.
    static std::pair<std::optional<DavevaCrypto::ProjectKey>, DavevaKeyCustodyFile>
    lookup(DavevaKeyCustody& custody, const std::string& projectUUID, bool* escrowUnreadable = nullptr) {
        {
            std::lock_guard guard(custody.lock_);
            if (const auto cached = custody.cache_.find(projectUUID); cached != custody.cache_.end())
                return {cached->second,
                        DavevaKeyCustodyFile{DavevaKeyCustodyFile::State::key, cached->second, {}}};
        }
        DavevaKeyCustodyFile file = davevaKeyCustodyRead(custody.keyFile(projectUUID));
        if (file.key) {
            std::lock_guard guard(custody.lock_);
            const auto [entry, inserted] = custody.cache_.try_emplace(projectUUID, *file.key);
            return {entry->second, std::move(file)};
        }
        if (!custody.recover_) return {std::nullopt, std::move(file)};
        std::optional<DavevaCrypto::ProjectKey> recovered;
        try {
            recovered = custody.recover_(projectUUID);
        } catch (const DavevaCryptoError&) {
            // The escrow answered, with something that is no key.
            logDroppedError(LogCategory::store, "The escrow holds no usable Daveva project key");
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not ask the escrow for a Daveva project key");
            if (escrowUnreadable) *escrowUnreadable = true;
        }
        if (!recovered) return {std::nullopt, std::move(file)};
        // The escrow's key is the project's; what the unusable file held is kept aside all the
        // same, and where it cannot be moved the key serves from memory instead of overwriting it.
        if (file.state == DavevaKeyCustodyFile::State::unusable && !quarantine(custody, projectUUID)) {
            std::lock_guard guard(custody.lock_);
            custody.cache_.insert_or_assign(projectUUID, *recovered);
        } else {
            custody.persist(*recovered, projectUUID);
        }
        return {recovered, DavevaKeyCustodyFile{DavevaKeyCustodyFile::State::key, recovered, {}}};
    }
};

DavevaKeyCustody::DavevaKeyCustody(fs::path root, Escrow escrow, Recover recover)
    : keysDir_(std::move(root) / "keys"), escrow_(std::move(escrow)), recover_(std::move(recover)) {
    davevaSweepInterruptedWrites(keysDir_, false);
}

fs::path DavevaKeyCustody::keyFile(const std::string& projectUUID) const {
    return keysDir_ / (projectUUID + ".key");
}

std::optional<DavevaCrypto::ProjectKey> DavevaKeyCustody::key(std::string_view projectUUID) {
    const std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) return std::nullopt;
    return Bodies::lookup(*this, *uuid).first;
}

std::optional<DavevaCrypto::KeyRing> DavevaKeyCustody::keyRing(std::string_view projectUUID) {
    const std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) return std::nullopt;
    const std::optional<DavevaCrypto::ProjectKey> own = Bodies::lookup(*this, *uuid).first;
    if (!own) return std::nullopt;
    {
        std::lock_guard guard(lock_);
        if (const auto known = others_.find(*uuid); known != others_.end())
            return DavevaCrypto::KeyRing(*own, known->second);
    }
    std::vector<DavevaCrypto::ProjectKey> others = Bodies::readOthers(*this, *uuid);
    std::lock_guard guard(lock_);
    const auto [entry, inserted] = others_.try_emplace(*uuid, std::move(others));
    return DavevaCrypto::KeyRing(*own, entry->second);
}

DavevaCrypto::ProjectKey DavevaKeyCustody::ensureKey(std::string_view projectUUID) {
    const std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) throw std::invalid_argument("A Daveva project key needs a project UUID");
    std::lock_guard creating(creation_);
    bool escrowUnreadable = false;
    auto [found, file] = Bodies::lookup(*this, *uuid, &escrowUnreadable);
    if (found) {
        if (escrowPending(*uuid)) attemptEscrow(*found, *uuid);
        return *found;
    }
    // The escrow may hold the project's key: a fresh one now would be escrowed over it, and
    // everything sealed under it lost. A bad key file stays where it is for the next call.
    if (escrowUnreadable)
        throw std::runtime_error("The escrow of project " + *uuid +
                                 "'s Daveva key could not be read; no new key is made until it can be");
    if (file.state == DavevaKeyCustodyFile::State::unusable) {
        std::optional<fs::path> moved = Bodies::quarantine(*this, *uuid);
        DavevaKeyFileError error(*uuid, std::move(moved), file.reason);
        logError(LogCategory::store, error.what());
        throw error;
    }
    const DavevaCrypto::ProjectKey fresh = DavevaCrypto::ProjectKey::random();
    persist(fresh, *uuid);
    attemptEscrow(fresh, *uuid);
    return fresh;
}

bool DavevaKeyCustody::escrowPending(std::string_view projectUUID) {
    const std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) return false;
    {
        std::lock_guard guard(lock_);
        if (escrowFailed_.contains(*uuid)) return true;
    }
    std::error_code error;
    return fs::symlink_status(davevaKeyCustodyEscrowMark(keysDir_, *uuid), error).type() !=
           fs::file_type::not_found;
}

void DavevaKeyCustody::persist(const DavevaCrypto::ProjectKey& key, const std::string& projectUUID) {
    {
        std::lock_guard guard(lock_);
        cache_.insert_or_assign(projectUUID, key);
    }
    if (!davevaKeyCustodyPrivateFolder(keysDir_) || !davevaKeyCustodyWrite(keyFile(projectUUID), key.bytes()))
        logError(LogCategory::store, "Could not write the key file of project " + projectUUID);
}

void DavevaKeyCustody::attemptEscrow(const DavevaCrypto::ProjectKey& key, const std::string& projectUUID) {
    if (!escrow_) return;
    std::lock_guard guard(lock_);
    bool escrowed = false;
    try {
        escrow_(key, projectUUID);
        escrowed = true;
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not escrow the key of project " + projectUUID);
    }
    const fs::path mark = davevaKeyCustodyEscrowMark(keysDir_, projectUUID);
    if (escrowed) {
        escrowFailed_.erase(projectUUID);
        ::unlink(mark.c_str());
        return;
    }
    escrowFailed_.insert(projectUUID);
    // Remembered on disk too, so that the next run retries an escrow this one could not make.
    if (!davevaKeyCustodyPrivateFolder(keysDir_) || !davevaKeyCustodyWrite(mark, {}))
        logError(LogCategory::store, "Could not mark the pending escrow of project " + projectUUID);
}

std::vector<std::string> DavevaKeyCustody::projectUUIDs() {
    std::set<std::string> projects;
    {
        std::lock_guard guard(lock_);
        for (const auto& [uuid, key] : cache_)
            projects.insert(uuid);
    }
    std::error_code error;
    for (fs::directory_iterator it(keysDir_, error), end; !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        if (name.extension() != ".key") continue;
        // Only the canonical form names a key file; any other name is no project's key.
        const std::string stem = name.stem().string();
        if (parseUUIDString(stem) == stem) projects.insert(stem);
    }
    return {projects.begin(), projects.end()};
}

DavevaKeyCustody::CarriedKey DavevaKeyCustody::adoptCarriedKey(const DavevaCrypto::ProjectKey& key,
                                                               std::string_view projectUUID) {
    const std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) throw std::invalid_argument("A Daveva project key needs a project UUID");
    // As ensureKey: no key is made or taken for the project while another call may be making one.
    std::lock_guard creating(creation_);
    bool escrowUnreadable = false;
    auto [held, file] = Bodies::lookup(*this, *uuid, &escrowUnreadable);
    if (held) return keepBeside(*held, key, *uuid);
    // The escrow may hold the project's key after all; what it holds is not written over.
    if (escrowUnreadable) {
        logNotice(LogCategory::store, "Did not take the Daveva key of project " + *uuid +
                                          " that a paired computer sent: the escrow could not be read");
        return CarriedKey::kept;
    }
    // An unusable key file may be the last copy of a key: aside, never overwritten.
    if (file.state == DavevaKeyCustodyFile::State::unusable && !Bodies::quarantine(*this, *uuid)) {
        std::lock_guard guard(lock_);
        cache_.insert_or_assign(*uuid, key);
        return CarriedKey::adopted;
    }
    attemptEscrow(key, *uuid);
    auto [recovered, after] = Bodies::lookup(*this, *uuid);
    if (recovered == key) return CarriedKey::adopted;
    if (recovered) return keepBeside(*recovered, key, *uuid);
    // No escrow, or one that would not take it: the key file is this computer's own copy.
    persist(key, *uuid);
    return CarriedKey::adopted;
}

DavevaKeyCustody::CarriedKey DavevaKeyCustody::keepBeside(const DavevaCrypto::ProjectKey& own,
                                                          const DavevaCrypto::ProjectKey& other,
                                                          const std::string& projectUUID) {
    if (own == other) return CarriedKey::alreadyHeld;
    const std::optional<DavevaCrypto::KeyRing> ring = keyRing(projectUUID);
    if (ring && std::find(ring->alsoOpens.begin(), ring->alsoOpens.end(), other) != ring->alsoOpens.end())
        return CarriedKey::alreadyHeld;
    // Each key sealed what its own computer wrote: neither is given up, and this computer goes
    // on sealing with its own.
    if (!storeBeside(other, projectUUID))
        logError(LogCategory::store, "Could not write another computer's key of project " + projectUUID);
    logNotice(LogCategory::store, "Kept this computer's Daveva key of project " + projectUUID +
                                      " and took the one a paired computer made apart to open its Copies");
    return CarriedKey::keptBeside;
}

bool DavevaKeyCustody::storeBeside(const DavevaCrypto::ProjectKey& other, const std::string& projectUUID) {
    // The ring read from disk first: an entry made in memory alone would hide the keys kept
    // beside in earlier runs.
    keyRing(projectUUID);
    const fs::path folder = davevaKeyCustodyOthersFolder(keysDir_, projectUUID);
    const bool written = davevaKeyCustodyPrivateFolder(keysDir_) &&
                         davevaKeyCustodyPrivateFolder(keysDir_ / "others") &&
                         davevaKeyCustodyPrivateFolder(folder) &&
                         davevaKeyCustodyWrite(folder / davevaKeyCustodyOtherName(other), other.bytes());
    std::lock_guard guard(lock_);
    std::vector<DavevaCrypto::ProjectKey>& others = others_[projectUUID];
    if (std::find(others.begin(), others.end(), other) == others.end()) others.push_back(other);
    return written;
}

std::optional<DavevaCrypto::ProjectKey> DavevaKeyCustody::rotateKey(std::string_view projectUUID) {
    const std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) throw std::invalid_argument("A Daveva project key needs a project UUID");
    // As ensureKey: no other call makes or takes a key of the project meanwhile.
    std::lock_guard creating(creation_);
    const std::optional<DavevaCrypto::ProjectKey> current = Bodies::lookup(*this, *uuid).first;
    if (!current) return std::nullopt;
    // The key file is replaced only once the key it holds lies beside it: everything sealed so
    // far opens with that key alone.
    if (!storeBeside(*current, *uuid)) {
        logError(LogCategory::store, "Could not keep the Daveva key of project " + *uuid +
                                         " beside a new one: it goes on sealing with it");
        return std::nullopt;
    }
    const DavevaCrypto::ProjectKey fresh = DavevaCrypto::ProjectKey::random();
    persist(fresh, *uuid);
    attemptEscrow(fresh, *uuid);
    return fresh;
}

DavevaKeyProvider DavevaKeyCustody::provider(std::shared_ptr<DavevaKeyCustody> custody) {
    return [custody = std::move(custody)](const std::string& projectUUID) {
        return custody->keyRing(projectUUID);
    };
}

} // namespace morvane
