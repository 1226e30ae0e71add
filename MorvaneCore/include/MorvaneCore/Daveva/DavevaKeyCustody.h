#pragma once

// The one owner of the Daveva project keys on this computer. A project's key is made on first
// need, kept as a raw key file `<root>/keys/<UUID>.key` (0600, in a 0700 folder), cached in
// memory and escrowed through the operation the application installs, so that another of the
// user's computers can recover it. Everything that seals or opens Daveva data reads keys through
// `key`, which never makes one; only `ensureKey` does.
//
// Callable from any thread: one lock guards the cache and the escrow state; file work runs
// outside it, except that the escrow operation runs while it is held, so escrows never overlap.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MorvaneCore/Daveva/DavevaCrypto.h"

namespace morvane {

// A project's keys (`projectUUID` in upper-case 36-character form): the one this computer seals
// with and those it also opens with; nothing when this computer has none. Callable from any
// thread; never makes a key.
using DavevaKeyProvider = std::function<std::optional<DavevaCrypto::KeyRing>(const std::string& projectUUID)>;

// A project's key file exists but holds no key (it cannot be read, or is not 32 bytes) and the
// escrow has none either. The file has been moved aside, never overwritten: everything sealed
// under the key it held would be lost with it.
class DavevaKeyFileError final : public std::exception {
public:
    DavevaKeyFileError(std::string projectUUID, std::optional<std::filesystem::path> movedTo,
                       std::string reason);

    const std::string& projectUUID() const { return projectUUID_; }
    // Where the file now lies; none when it could not be moved (it then stays where it was).
    const std::optional<std::filesystem::path>& movedTo() const { return movedTo_; }
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string projectUUID_;
    std::optional<std::filesystem::path> movedTo_;
    std::string reason_;
    std::string message_;
};

class DavevaKeyCustody {
public:
    // Writes the key into the escrow; raises when it could not.
    using Escrow = std::function<void(const DavevaCrypto::ProjectKey& key, const std::string& projectUUID)>;
    // The escrowed key, nothing when the escrow holds none; raises when it could not be asked.
    using Recover = std::function<std::optional<DavevaCrypto::ProjectKey>(const std::string& projectUUID)>;

    // `root` is the Daveva root. Touches no file. Without `escrow` nothing is ever escrowed,
    // without `recover` nothing is recovered.
    explicit DavevaKeyCustody(std::filesystem::path root, Escrow escrow = {}, Recover recover = {});
    DavevaKeyCustody(const DavevaKeyCustody&) = delete;
    DavevaKeyCustody& operator=(const DavevaKeyCustody&) = delete;

    const std::filesystem::path& keysDir() const { return keysDir_; }
    // `<keysDir>/<UUID>.key`; `projectUUID` must be the upper-case form.
    std::filesystem::path keyFile(const std::string& projectUUID) const;

    // The cached key, else the key file's, else the escrow's (then written to the key file).
    // Nothing for a text that is no UUID, and when none of them has a key. Never raises.
    std::optional<DavevaCrypto::ProjectKey> key(std::string_view projectUUID);
    // `key`, with the keys of the project that other computers made apart and sent here and
    // those this computer sealed with before a new one replaced them (`<keysDir>/others/<UUID>/`).
    // Never raises.
    std::optional<DavevaCrypto::KeyRing> keyRing(std::string_view projectUUID);
    // `key`, retrying a pending escrow; where there is no key at all, a fresh one, stored and
    // escrowed (returned even when storing or escrowing failed). Concurrent calls for one
    // project make one key. Raises DavevaKeyFileError for a key file that holds no key when
    // the escrow has none (the next call, the file moved aside, makes a fresh key),
    // std::runtime_error without making a key while the escrow cannot be asked (it may hold
    // the project's key), std::invalid_argument for a text that is no UUID.
    DavevaCrypto::ProjectKey ensureKey(std::string_view projectUUID);
    // True from a failed escrow of the project's key until one succeeds. A failure is also
    // marked on disk, so a later run retries it as well.
    bool escrowPending(std::string_view projectUUID);

    // Caches the key and writes its key file (failures ignored: the cache still serves it).
    void persist(const DavevaCrypto::ProjectKey& key, const std::string& projectUUID);
    // Escrows the key when an escrow is installed, recording the outcome.
    void attemptEscrow(const DavevaCrypto::ProjectKey& key, const std::string& projectUUID);

    // The projects whose key this computer holds (key files and keys in memory), upper-case,
    // sorted. Never raises.
    std::vector<std::string> projectUUIDs();

    // What became of a key another of the user's computers carried here.
    enum class CarriedKey {
        adopted,     // this computer had none: it is now the project's key here
        alreadyHeld, // this computer holds the same key
        // This computer made its own key for the project before the computers were linked: it
        // still seals with its own, and now opens what the other sealed with the one it sent.
        keptBeside,
        kept, // the escrow could not be read: nothing was taken, nothing written over
    };
    // Takes a project key carried from another computer as the escrow would hand it over: it
    // goes into the escrow and is recovered from there, or straight into the key file where no
    // escrow is installed or the escrow cannot take it. A key this computer already holds is never
    // replaced: what was sealed under it would be lost; another key is kept beside it instead.
    // Raises std::invalid_argument for a text that is no UUID.
    CarriedKey adoptCarriedKey(const DavevaCrypto::ProjectKey& key, std::string_view projectUUID);

    // Gives the project a new key to seal with from now on, so that a computer removed from the
    // mesh, which may hold the keys this one sealed with so far, opens nothing sealed from here
    // on. The key it replaces is kept first beside the new one, on disk, and still opens what it
    // sealed; where it cannot be kept the project goes on with it and nothing is returned. The
    // new key is escrowed as a made one is. Nothing for a project this computer holds no key of.
    // Raises std::invalid_argument for a text that is no UUID.
    std::optional<DavevaCrypto::ProjectKey> rotateKey(std::string_view projectUUID);

    // `key` of the custody as the key provider of the other Daveva components; the custody
    // stays alive as long as the provider.
    static DavevaKeyProvider provider(std::shared_ptr<DavevaKeyCustody> custody);

private:
    struct Bodies;
    // Called with `creation_` held.
    CarriedKey keepBeside(const DavevaCrypto::ProjectKey& own, const DavevaCrypto::ProjectKey& other,
                          const std::string& projectUUID);
    // Writes `other` into the project's folder of keys kept beside and the ring in memory;
    // false when it could not be written.
    bool storeBeside(const DavevaCrypto::ProjectKey& other, const std::string& projectUUID);

    std::mutex lock_;
    std::mutex creation_; // taken before lock_, never inside it
    std::filesystem::path keysDir_;
    std::unordered_map<std::string, DavevaCrypto::ProjectKey> cache_;
    // Read from disk at a project's first ring.
    std::unordered_map<std::string, std::vector<DavevaCrypto::ProjectKey>> others_;
    std::set<std::string> escrowFailed_;
    Escrow escrow_;
    Recover recover_;
};

} // namespace morvane
