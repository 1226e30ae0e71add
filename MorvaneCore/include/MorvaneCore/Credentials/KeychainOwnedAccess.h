#pragma once

// The one gateway through which the application reads, writes and deletes its own secrets. It
// is made once at start-up over the store the probe chose and handed to every service that
// keeps a secret; tests make their own over the stores they want.
//
// - Secret Service chosen: reads look there first; an item found only in the file store (written
//   by a run that had no Secret Service) is returned and moved into the Secret Service, its file
//   removed once the add succeeded. Writes go to the Secret Service (a successful one removes an
//   older file copy, which a later run without the service would read back); deletes remove both
//   copies.
// - File store chosen: everything goes to the file store.
//
// No lock is taken; the stores serialise their own items. Never throws.

#include <filesystem>
#include <memory>
#include <string>

#include "MorvaneCore/Credentials/Keychain.h"

namespace morvane {

class FileKeychain;

class KeychainOwnedAccess : public Keychain {
public:
    enum class Store { secretService, file };

    // `secretService` may be null: the file store is then the one chosen.
    KeychainOwnedAccess(std::shared_ptr<Keychain> secretService, std::shared_ptr<FileKeychain> fileStore);

    // Probes the Secret Service (at most 2 s, never prompting) and picks it when it answers with
    // a default collection, else the file store in `fileStoreFolder` (the application's is
    // `FileKeychain::defaultFolder()`). Logs the choice once, and warns once that the file store
    // is not encrypted.
    static std::shared_ptr<KeychainOwnedAccess> chooseAtStartup(std::filesystem::path fileStoreFolder);

    std::optional<std::vector<std::uint8_t>> copyData(const KeychainQuery& query) {
        return read(query).secret();
    }
    // Absent only when neither store holds the item and both could say so; a copy the file store
    // holds is found (and moved over) also while the Secret Service cannot be read.
    KeychainRead read(const KeychainQuery& query) override;
    KeychainStatus set(const KeychainQuery& query, const std::string& label) override;
    // Removes every copy; reports (and logs) the first store that failed.
    KeychainStatus remove(const KeychainQuery& query) override;
    // As `copyData`, so that services written against a plain keychain take the gateway.
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) override {
        return copyData(query);
    }

    Store store() const;
    // Where the file store keeps its items, whether or not it is the one chosen.
    const std::filesystem::path& fileStoreFolder() const;
    // What the settings window's General pane shows: "Secrets: Secret Service" or
    // "Secrets: file at <path> (not encrypted)".
    std::string description() const;

private:
    std::shared_ptr<Keychain> secretService_;
    std::shared_ptr<FileKeychain> fileStore_;
};

} // namespace morvane
