#pragma once

// The file store: one file per item in a 0700 folder, holding exactly the secret bytes, created
// 0600 (a temporary file opened O_EXCL|O_NOFOLLOW, synced, then renamed), never chmod-ed later.
// Plain text by decision, for machines without a Secret Service; the settings window names it.
//
// An item's file name is the unpadded URL-safe Base64 of "genp", the service and the account
// joined by NUL characters (an absent part as the empty text).

#include <filesystem>
#include <memory>

#include "MorvaneCore/Credentials/Keychain.h"

namespace morvane {

class FileKeychain final : public Keychain {
public:
    // `folder` is made 0700 on the first write; the application passes `defaultFolder()`.
    explicit FileKeychain(std::filesystem::path folder);

    // $XDG_DATA_HOME/Morvane/Secrets (through `applicationSupportDirectory()`).
    static std::filesystem::path defaultFolder();
    static std::string fileName(const KeychainQuery& query);

    const std::filesystem::path& folder() const { return folder_; }

    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) override {
        return read(query).secret();
    }
    KeychainRead read(const KeychainQuery& query) override;
    KeychainStatus set(const KeychainQuery& query, const std::string& label) override;
    KeychainStatus remove(const KeychainQuery& query) override;

private:
    std::filesystem::path folder_;
};

} // namespace morvane
